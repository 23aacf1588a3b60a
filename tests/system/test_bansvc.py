"""The ban service beside the simulated match, end to end.

A fixture ban service (a real HTTP server on this sandbox's loopback)
answers the tool's SOAP requests: it records them, says which players are
banned and what a report's verdict is. The tool's "OverrideHost" points at
it with a port. Blocks are read from the tool's nftables table, which lives
in the sandbox's own network namespace.
"""

import re
import socket
import time
import unittest

import sandbox
from fakegame import FakeGame
from fixtures import (BOB, CAROL, LOCAL, BanServiceFixture, blocked, fail_if_other_games,
                      firewall_state, poll, report_through_page, set_up_match,
                      tool_with_ban_service)

sandbox.enter()

class BesideTheBanService(unittest.TestCase):
    """The simulated match, with the first PLAYERS of its players, beside
    the fixture ban service; a test starts the tool into self.tool."""

    PLAYERS = 3

    def setUp(self):
        if not sandbox.inside():
            self.skipTest("needs the sandbox: the test owns the firewall table")
        fail_if_other_games(self)
        self.service = BanServiceFixture()
        self.game = FakeGame()
        set_up_match(self.game, players=self.PLAYERS)
        self.tool = None

    def tearDown(self):
        if self.tool is not None:
            self.tool.stop()
        self.game.exit()
        self.service.close()


class BanServiceInTheMatch(BesideTheBanService):
    def start_tool(self):
        self.tool = tool_with_ban_service(self.service.port)
        self.tool.wait_text("Game found..\n")

    def poll(self, condition, what):
        poll(condition, what, detail=lambda: firewall_state(self.tool))

    def test_hosting_blocks_the_banned_player_and_a_guilty_report(self):
        self.service.banned = {BOB}
        self.service.guilty = {CAROL}
        self.game.host("10.0.0.1", 28960)
        self.start_tool()
        self.tool.wait_text("BanService is streaming\n")

        request_line, headers, body = self.service.wait_requests("GetBanList")[0]
        self.assertEqual(request_line, "POST /banservices/GetBanList.asmx HTTP/1.1")
        self.assertEqual(list(headers), ["Host", "Content-Type", "Content-Length", "SOAPAction"])
        self.assertEqual(headers["Host"], f"127.0.0.1:{self.service.port}")
        self.assertEqual(re.findall(r"<string>(\d+)</string>", body),
                         [str(LOCAL), str(BOB), str(CAROL)])

        self.poll(lambda: blocked("10.0.0.2"), "the block of the banned player")
        self.assertFalse(blocked("10.0.0.3"), "a player who is not banned stays")
        self.assertFalse(blocked("10.0.0.1"), "the host is never blocked for a ban")

        page = report_through_page(self, CAROL)
        self.assertIn("\t\t\t\tReport successful<br />", page)
        self.assertTrue(blocked("10.0.0.3"), "a guilty verdict on the host blocks at once")
        self.tool.wait_text(f"Reporting {CAROL}..\nReport successful\n")
        _, _, report_body = self.service.wait_requests("AddInfraction")[0]
        self.assertIn(f"<ReporterCommunityId>{LOCAL}</ReporterCommunityId>", report_body)
        self.assertIn(f"<ReportedCommunityId>{CAROL}</ReportedCommunityId>", report_body)

    def test_under_another_host_nothing_is_blocked(self):
        self.service.banned = {BOB, CAROL}
        self.service.guilty = {CAROL}
        self.game.host("10.0.0.2", 28961)
        self.start_tool()
        page = report_through_page(self, CAROL)
        self.assertIn("\t\t\t\tReport successful<br />", page)
        self.assertEqual(len(self.service.wait_requests("AddInfraction")), 1)
        self.assertFalse(blocked("10.0.0.3"))
        self.assertFalse(blocked("10.0.0.2"))
        self.assertEqual([r for r in self.service.requests
                          if r[1].get("SOAPAction") == '"ostrafell/GetBanList"'], [],
                         "only the host asks for the ban list")

    def test_unreachable_service_fails_the_report_and_says_so_once_for_the_list(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        closed_port = taken.getsockname()[1]
        taken.close()  # nothing listens there now
        self.game.host("10.0.0.1", 28960)
        self.tool = tool_with_ban_service(closed_port)
        self.tool.wait_text("Couldn't find Ban server..\n")
        page = report_through_page(self, BOB)
        self.assertIn("\t\t\t\tReport failed unexpectedly<br />", page)
        self.tool.wait_text(f"Reporting {BOB}..\nCouldn't find Ban server..\n"
                            "Report failed unexpectedly\n")
        # The monitor's passes went on (ten a second) without repeating the
        # list's failure line: one for the list, one for the report.
        self.tool.proc.stdin.write(b"plist\n")
        self.tool.proc.stdin.flush()
        self.tool.wait_text(f"4\t{BOB} Bob\n")
        self.assertEqual(self.tool.text().count("Couldn't find Ban server..\n"), 2)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class HostileBanService(BesideTheBanService):
    """A ban service that answers every query with about 1,800 BanStatus rows
    about players nobody asked about (fresh ids each time, about 190 KiB per
    reply) must neither grow the tool's memory nor make it ask again on every
    monitor pass."""

    WATCH = 25.0  # seconds of hostile answers
    STRANGERS = 1800
    PLAYERS = 2

    def setUp(self):
        super().setUp()
        self.service.strangers = self.STRANGERS
        self.service.hostile_replies = -1
        self.game.host("10.0.0.1", 28960)

    def test_memory_and_query_rate_stay_flat(self):
        self.tool = tool_with_ban_service(self.service.port)
        self.tool.wait_text("Game found..\n")
        self.service.wait_requests("GetBanList")
        pid = self.tool.proc.pid
        # The first hostile reply has been taken in once the second request
        # could have gone out; measure from a little after the first.
        time.sleep(2.0)
        rss_start = rss_kib(pid)
        asked_start = len(self.service.wait_requests("GetBanList"))
        rss_peak = rss_start
        end = time.monotonic() + self.WATCH
        while time.monotonic() < end:
            time.sleep(1.0)
            self.assertIsNone(self.tool.proc.poll(), self.tool.text())
            rss_peak = max(rss_peak, rss_kib(pid))
        asked = len(self.service.wait_requests("GetBanList")) - asked_start
        # A reply that answers none of the ids asked is a failure: the next
        # query waits for the back-off (30 s, then longer), so within the
        # watch at most one more goes out. Asking on every pass would be
        # hundreds.
        self.assertLessEqual(asked, 1, f"{asked} queries in {self.WATCH} s")
        # Nothing of the rows is kept: the resident size stays within a few
        # MiB of where it was (allocator noise), where keeping them grows it
        # by some 100 KiB per reply.
        self.assertLess(rss_peak - rss_start, 4 * 1024,
                        f"RSS {rss_start} KiB -> peak {rss_peak} KiB")
        # The match goes on: the monitor is not held up.
        self.tool.proc.stdin.write(b"plist\n")
        self.tool.proc.stdin.flush()
        self.tool.wait_text(f"4\t{BOB} Bob\n")


if __name__ == "__main__":
    unittest.main()
