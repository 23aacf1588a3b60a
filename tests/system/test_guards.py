"""The firewall's guards with the real tool beside the simulated match: an
outside flush of the firewall is put back, addresses that must never be
blocked stay free whoever asks, and a second copy of the tool leaves the
first one's blocks alone.

The whole file runs in namespaces of its own (sandbox): the nftables table
it looks at and flushes is the sandbox's, never the machine's. A fixture ban
service on the sandbox's loopback says which players are banned, which is
how the tool is made to block.
"""

import re
import socket
import subprocess
import unittest

import sandbox
from fakegame import FakeGame
from fixtures import (BOB, CAROL, HTTP_PORT, BanServiceFixture, action_link, exchange,
                      fail_if_other_games, firewall_state, get, poll, set_up_match, split_answer,
                      tool_with_ban_service)
from waits import PATIENCE

sandbox.enter()

# A dropped SYN is retried for longer than this; an open port answers at once.
CONNECT_WAIT = 10.0


def nft(*args):
    return subprocess.run(["nft", *args], capture_output=True, text=True, timeout=60)


def table(handles=False):
    """The tool's table as listed (with handles if asked), without the
    elements' running expiry times."""
    r = nft(*(["-a"] if handles else []), "list", "table", "inet", "morvellan")
    return re.sub(r" expires \S+", "", r.stdout) if r.returncode == 0 else ""


def blocked(address):
    return re.search(r"\b%s\b" % re.escape(address), table()) is not None


def page_reachable():
    try:
        with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=CONNECT_WAIT):
            return True
    except OSError:
        return False


class FirewallGuards(unittest.TestCase):
    def setUp(self):
        if not sandbox.inside():
            self.skipTest("needs the sandbox: the test owns and flushes the firewall")
        fail_if_other_games(self)
        self.service = BanServiceFixture()
        self.game = FakeGame()
        set_up_match(self.game, players=1, server_name="Guard Test")
        self.game.host("10.0.0.1", 28960)
        self.tools = []

    def tearDown(self):
        for tool in reversed(self.tools):
            tool.stop()
        self.game.exit()
        self.service.close()

    def start_tool(self):
        tool = tool_with_ban_service(self.service.port)
        self.tools.append(tool)
        return tool

    def poll(self, condition, what, tool):
        poll(condition, what, detail=lambda: firewall_state(tool, table))

    def test_an_outside_flush_is_put_back(self):
        self.game.join(4, BOB, "10.0.0.2", 28961, "Bob")
        self.service.banned = {BOB}
        tool = self.start_tool()
        self.poll(lambda: blocked("10.0.0.2"), "the ban block", tool)
        # Another program empties the whole firewall.
        self.assertEqual(nft("flush", "ruleset").returncode, 0)
        self.poll(lambda: blocked("10.0.0.2"), "the block put back", tool)
        tool.wait_text("Firewall blocks were removed from outside; 1 put back..\n")
        # The rest of its five minutes: a loaded machine puts it back a
        # second or more after the flush, and nft then says 4m59s or less.
        self.assertRegex(table(), r"10\.0\.0\.2 timeout (5m|4m[0-9]+s)\b")

    def test_a_ban_or_report_aimed_at_loopback_leaves_it_working(self):
        self.game.join(4, BOB, "127.0.0.1", 28961, "Bob")
        self.game.join(9, CAROL, "10.0.0.3", 28962, "Carol")
        self.service.banned = {BOB, CAROL}
        self.service.guilty = {BOB}
        tool = self.start_tool()
        # Carol's block shows the host pass has run over Bob's row as well.
        self.poll(lambda: blocked("10.0.0.3"), "the block of the other banned player", tool)
        tool.wait_text(f"Not blocking player {BOB} at 127.0.0.1: a loopback address..\n")
        _, page = split_answer(self, exchange(get("/")))
        status, body = split_answer(self, exchange(get(action_link(page, "report", BOB))))
        self.assertEqual(status, "200 OK")
        self.assertIn("Report successful", body)
        self.assertNotIn("127.0.0.1", table())
        self.assertTrue(page_reachable(), "the page is cut off")
        status, _ = split_answer(self, exchange(get("/")))
        self.assertEqual(status, "200 OK")
        # Said once, not on every pass nor again for the report.
        self.assertEqual(tool.text().count("Not blocking player"), 1)

    def test_a_second_copy_leaves_the_first_ones_blocks(self):
        self.game.join(4, BOB, "10.0.0.2", 28961, "Bob")
        self.service.banned = {BOB}
        first = self.start_tool()
        self.poll(lambda: blocked("10.0.0.2"), "the ban block", first)
        before = table(handles=True)

        second = self.start_tool()
        second.wait_text("Morvellan is already running here; this copy leaves the firewall "
                         "alone..\nPress enter to exit..\n")
        second.proc.stdin.write(b"\n")
        second.proc.stdin.flush()
        self.assertEqual(second.proc.wait(timeout=PATIENCE), 0)
        text = second.text()
        self.assertNotIn("Problem binding socket", text)
        self.assertNotIn("Error initializing firewall", text)

        # The same table, the same rules, the same handles: untouched.
        self.assertEqual(table(handles=True), before)
        self.assertTrue(blocked("10.0.0.2"))
        self.assertTrue(page_reachable())
        self.assertNotIn("put back", first.text())


if __name__ == "__main__":
    unittest.main()
