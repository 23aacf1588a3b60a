"""The tool's start-up and console, driven through the real binary."""
import os
import select
import signal
import subprocess
import tempfile
import time
import unittest

import sandbox
from fixtures import free_port
from toolrun import TOOL, Tool
from waits import WAIT

# The tool now listens on the admin port (3061 by default): a namespace of
# its own keeps it from meeting another tool on the machine.
sandbox.enter()

BANNER = "Morvellan Server Tool version 1.1.0\n"


def quiet_ini(**keys):
    """An INI that keeps the run local: no update check, free ports."""
    values = {"CheckForUpdates": "0", "HttpPort": str(free_port())}
    values.update(keys)
    return "[Morvellan]\n" + "".join(f"{k}={v}\n" for k, v in values.items())


class ConsoleTest(unittest.TestCase):
    def test_banner_plist_and_exit(self):
        with Tool(ini=quiet_ini()) as tool:
            tool.wait_for(BANNER)
            tool.wait_for("Note: Make sure you port-forward the admin port!\n\n")
            tool.wait_for("BanService is streaming\n")
            tool.send("PLIST")  # not a command: ignored
            tool.send(" plist")
            tool.send("plist")
            end = tool.wait_for("##\tCommunity ID      Name\n")
            self.assertEqual(tool.output.count("##\tCommunity ID"), 1)
            tool.send("exit")
            tool.wait_for("Press enter to exit..\n", start=end)
            self.assertIsNone(tool.proc.poll(), "must wait for Enter")
            tool.send("")
            self.assertEqual(tool.wait_exit(), 0)

    def test_overlong_line_is_never_a_command(self):
        with Tool(ini=quiet_ini()) as tool:
            tool.wait_for("streaming\n")
            # 254 characters of padding, then "exit": the tail must not be
            # taken as a command.
            tool.send("x" * 254 + "exit")
            tool.send("x" * 300 + "\nplist")
            tool.wait_for("##\tCommunity ID")
            self.assertNotIn("Press enter", tool.output)
            tool.send("exit")
            tool.wait_for("Press enter to exit..\n")

    def test_settings_rows(self):
        rows = [
            # (ini keys, expected line, ends at once)
            ({"BanStreaming": "0"}, "BanService is not streaming\n", False),
            ({"BanStreaming": "7"}, "BanService is streaming\n", False),
            ({"AdminPort": "3072"}, "BanService is streaming\n", False),
            ({"AdminPort": "3073"}, "Admin port is out of range ( 3073 ), Must be 3061-3072\n", True),
            ({"AdminPort": "3060"}, "Admin port is out of range ( 3060 ), Must be 3061-3072\n", True),
            ({"AdminPort": "junk"}, "Admin port is out of range ( 0 ), Must be 3061-3072\n", True),
            ({"AdminPort": "-5"}, "Admin port is out of range ( -5 ), Must be 3061-3072\n", True),
        ]
        for keys, line, ends in rows:
            with self.subTest(keys=keys), Tool(ini=quiet_ini(**keys)) as tool:
                tool.wait_for(line)
                if ends:
                    tool.wait_for("Press enter to exit..\n")
                    self.assertNotIn("BanService is", tool.output)
                    tool.send("")
                    self.assertEqual(tool.wait_exit(), 0)
                else:
                    self.assertNotIn("out of range", tool.output)

    def test_close_signals_end_the_tool(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig), Tool(ini=quiet_ini()) as tool:
                tool.wait_for("streaming\n")
                tool.proc.send_signal(sig)
                self.assertEqual(tool.wait_exit(), 128 + sig)
                self.assertNotIn("Press enter", tool.output)

    def test_end_of_input_keeps_the_tool_running(self):
        with Tool(ini=quiet_ini()) as tool:
            tool.wait_for("streaming\n")
            tool.close_stdin()
            with self.assertRaises(Exception):
                tool.wait_exit(timeout=1)
            self.assertIsNone(tool.proc.poll())


    def test_title_goes_to_a_terminal_only(self):
        # On a terminal the title is the xterm escape; with a pipe (above)
        # no escape byte ever appears.
        with tempfile.TemporaryDirectory() as cwd:
            with open(os.path.join(cwd, "Morvellan.ini"), "w") as f:
                f.write(quiet_ini())
            master, slave = os.openpty()
            proc = subprocess.Popen([TOOL], cwd=cwd, stdin=slave, stdout=slave, stderr=slave)
            os.close(slave)
            seen = b""
            deadline = time.monotonic() + WAIT
            try:
                while b"streaming" not in seen and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.5)[0]:
                        seen += os.read(master, 4096)
                self.assertIn(b"\x1b]0;Morvellan: Initializing\x07", seen)
            finally:
                proc.terminate()
                proc.wait(WAIT)
                os.close(master)
        with Tool(ini=quiet_ini()) as tool:
            tool.wait_for("streaming\n")
            self.assertNotIn("\x1b", tool.output)


if __name__ == "__main__":
    unittest.main()
