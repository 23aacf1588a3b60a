"""The tool beside the simulated game: what the user sees on the console and
in the title while a game is found, played and left."""

import os
import shutil
import subprocess
import time
import unittest

import sandbox
from fakegame import FakeGame
from fixtures import BOB, CAROL, LOCAL, fail_if_other_games
from toolrun import Tool

# Own process ids and /proc: another test's simulated game, run at the same
# time, is never seen (nor are the tool's fixed ports shared).
sandbox.enter()

# The tool looks for the game once a second: this is several looks. Only
# ever waited for; nothing is asserted on how long anything takes.
SEVERAL_LOOKS = 3.5
NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


class MonitorTest(unittest.TestCase):
    def setUp(self):
        fail_if_other_games(self)

    def test_a_game_from_start_to_exit(self):
        with FakeGame() as game:
            game.local_id(LOCAL)
            game.server(12, "Test Server")
            game.join(0, LOCAL, "10.0.0.1", 28960, "^1Me")
            game.join(3, BOB, "10.0.0.2", 28961, "^2Bob")
            game.join(5, CAROL, "10.0.0.3", 28962, "<x>")
            game.host("10.0.0.2", 28961)
            with Tool(ini="", terminal=True, stop_by="exit") as tool:
                tool.wait_text("Game found..\n")
                tool.wait_text("Server set to: ^2Bob\n")
                # The host's name as the game holds it, colour codes and all.
                tool.wait_title("Morvellan: ^2Bob")
                self.assertEqual(tool.titles()[0], "Morvellan: Initializing")
                self.assertIn("Morvellan: No Game", tool.titles())
                self.assertEqual(tool.count("Max Clients set to: 12\n"), 1)

                tool.send("plist")
                tool.wait_text(f"3\t{BOB} ^2Bob\n")
                self.assertIn(f"5\t{CAROL} <x>\n", tool.text())

                # Chat lines: colour codes removed on the console.
                game.chat("^3hello there")
                tool.wait_text("hello there\n")

                # Six lines between two passes: only the last four show.
                game.chat_many(6, "burst")
                tool.wait_text("burst6\n")
                for n in (3, 4, 5, 6):
                    self.assertEqual(tool.count(f"burst{n}\n"), 1)
                self.assertEqual(tool.count("burst1\n"), 0)
                self.assertEqual(tool.count("burst2\n"), 0)

                # A new match with a lower total shows nothing old, then
                # goes on from the new total. The host moves at the same
                # time: its line proves that a pass has read the lower total.
                game.chat_counts(0, 2)
                game.host("10.0.0.3", 28962)
                tool.wait_text("Server set to: <x>\n")
                tool.wait_title("Morvellan: <x>")
                game.chat("new match")
                tool.wait_text("new match\n")
                for n in (3, 4, 5, 6):
                    self.assertEqual(tool.count(f"burst{n}\n"), 1)

                # Kills go to the page's log, never to the console.
                game.kill(3, 0)
                game.kill(5, 5)
                game.kill(3, 255)
                game.chat("after the kills")
                tool.wait_text("after the kills\n")
                self.assertNotIn("killed", tool.text())
                self.assertNotIn("suicide", tool.text())

                # No host known: the title says so.
                game.host("0.0.0.0", 0)
                tool.wait_title("Morvellan: No Host")

                game.exit()
                tool.wait_text("Game is no longer running..\n")
                tool.wait_title("Morvellan: No Game")
                self.assertEqual(tool.count("Max Clients set to"), 1)
                self.assertEqual(tool.count("Game found..\n"), 1)

    def test_missing_signatures_are_named_one_by_one(self):
        messages = [
            "Problem finding steam id..\n",
            "Problem finding chat info..\n",
            "Problem finding connection info..\n",
            "Problem finding server info..\n",
            "Problem finding server address info..\n",
        ]
        with FakeGame(omit=(1, 2, 3, 4, 5)) as game, \
                Tool(ini="", terminal=True, stop_by="exit") as tool:
            for n, message in enumerate(messages, start=1):
                # Reported again on every attempt while the data is missing.
                tool.wait_text(message, count=2)
                for later in messages[n:]:
                    self.assertEqual(tool.count(later), 0)
                game.restore(n)
            tool.wait_text("Game found..\n")
            # A game whose data was never located was never "running".
            self.assertEqual(tool.count("Game is no longer running"), 0)

    def test_the_lowest_exactly_named_process_is_read(self):
        # The name must match exactly, letter case included; among the
        # processes that match, the lowest id wins.
        with FakeGame(comm="IW5MP.EXE") as wrong_case, FakeGame() as one, FakeGame() as two:
            games = sorted([one, two], key=lambda g: g.pid)
            for game, name in ((wrong_case, "WrongCase"), (games[0], "Lowest"),
                               (games[1], "Highest")):
                game.join(0, LOCAL, "10.0.0.9", 1, name)
                game.host("10.0.0.9", 1)
            with Tool(ini="", terminal=True, stop_by="exit") as tool:
                tool.wait_text("Server set to: Lowest\n")
                self.assertEqual(tool.count("Server set to"), 1)

    @unittest.skipUnless(shutil.which("setpriv") and os.geteuid() == 0,
                         "needs root and setpriv to drop the tool's capabilities")
    def test_refused_access_is_explained_once_per_game(self):
        # The firewall still needs CAP_NET_ADMIN to open; only the right to
        # read another process is taken away.
        tool_cmd = ["setpriv", "--inh-caps=-all", "--bounding-set=-all,+net_admin", "--",
                    os.environ["MORVELLAN_BIN"]]
        probe = subprocess.run(tool_cmd[:4] + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("setpriv cannot drop capabilities here")
        first = FakeGame()
        try:
            with Tool(command=tool_cmd, ini="", terminal=True, stop_by="exit") as tool:
                tool.wait_text(f"Cannot read the game's memory (process {first.pid}): "
                               "permission denied. Give the tool the capability cap_sys_ptrace")
                # The tool looks for the game once a second; several looks
                # pass here, and none repeats the line.
                time.sleep(SEVERAL_LOOKS)
                self.assertEqual(tool.count("Cannot read the game's memory"), 1)
                self.assertEqual(tool.count("Game found"), 0)
                if os.path.exists("/proc/sys/kernel/yama/ptrace_scope"):
                    self.assertIn("/proc/sys/kernel/yama/ptrace_scope is", tool.text())
                # Another game process is named once of its own.
                first.exit()
                second = FakeGame()
                try:
                    tool.wait_text(f"Cannot read the game's memory (process {second.pid})")
                    time.sleep(SEVERAL_LOOKS)
                    self.assertEqual(tool.count("Cannot read the game's memory"), 2)
                finally:
                    second.exit()
        finally:
            first.exit()

    @unittest.skipUnless(shutil.which("setpriv") and os.geteuid() == 0,
                         "needs root and setpriv to run as another user")
    def test_an_ordinary_users_copy_reads_only_that_users_game(self):
        # The tool as an ordinary user with the two capabilities on its
        # binary, as the README sets it up (ambient here: same effect).
        tool_cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                    "--inh-caps=+net_admin,+sys_ptrace", "--ambient-caps=+net_admin,+sys_ptrace",
                    "--", os.environ["MORVELLAN_BIN"]]
        probe = subprocess.run(tool_cmd[:-1] + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("setpriv cannot hand capabilities to another user here")
        with FakeGame() as others, FakeGame(prefix=AS_NOBODY) as own:
            self.assertLess(others.pid, own.pid, "the other user's game must be the lower")
            for game, name in ((others, "RootsGame"), (own, "OwnGame")):
                game.join(0, LOCAL, "10.0.0.9", 1, name)
                game.host("10.0.0.9", 1)
            with Tool(command=tool_cmd, ini="", terminal=True, stop_by="exit") as tool:
                tool.wait_text("Server set to: OwnGame\n")
                tool.wait_text(f"Leaving iw5mp.exe (process {others.pid}) alone: it belongs "
                               "to another user..\n")
                time.sleep(SEVERAL_LOOKS)
                self.assertEqual(tool.count("Leaving iw5mp.exe"), 1)
                self.assertEqual(tool.count("RootsGame"), 0)

    def test_root_started_through_sudo_prefers_that_users_game(self):
        with FakeGame() as others, FakeGame(prefix=AS_NOBODY) as users:
            self.assertLess(others.pid, users.pid, "the other game must be the lower")
            for game, name in ((others, "RootsGame"), (users, "UsersGame")):
                game.join(0, LOCAL, "10.0.0.9", 1, name)
                game.host("10.0.0.9", 1)
            with Tool(command=["env", f"SUDO_UID={NOBODY}", os.environ["MORVELLAN_BIN"]], ini="",
                      terminal=True, stop_by="exit") as tool:
                tool.wait_text("Server set to: UsersGame\n")
                self.assertEqual(tool.count("RootsGame"), 0)
                self.assertEqual(tool.count("Leaving iw5mp.exe"), 0)


if __name__ == "__main__":
    unittest.main()
