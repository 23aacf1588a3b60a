"""Match evidence end to end: the real tool beside the simulated match
reports a player through its page, and what it saw of the match (names,
players present, chat, kills) reaches the community server and shows on
the player's case page in the panel. With SendEvidence=0 nothing follows a
report; against a ban service without the evidence path (the fixture
service answers it 404) the tool says so once, reports as before and sends
no more evidence that run.

Runs in namespaces of its own (sandbox). Every wait is bounded.
"""

import html
import json
import time
import unittest

import sandbox
from fakegame import FakeGame
from fixtures import (BOB, CAROL, LOCAL, HTTP_PORT, ADMIN_PORT, BanServiceFixture, exchange,
                      fail_if_other_games, get, poll, report_through_page, set_up_match,
                      split_answer, tool_with_ban_service)
from serverrun import NO_EVIDENCE, PanelClient, Server, ini_text
from toolrun import QUIET, Tool

sandbox.enter()

NO_ENDPOINT_LINE = "The ban service does not take match evidence; reports go without it.\n"
FAILED_LINE = "Match evidence could not be sent to the ban service; reports go on without it.\n"
# How long a test gives the tool to send what it must not send. Only a
# slow machine can hide a fault here, never invent one.
QUIET_SPELL = 1.5


class EvidenceBesideTheMatch(unittest.TestCase):
    def setUp(self):
        if not sandbox.inside():
            self.skipTest("needs the sandbox: the test owns the firewall table")
        fail_if_other_games(self)
        self.game = FakeGame()
        set_up_match(self.game)
        self.game.host("10.0.0.2", 28961)  # Bob hosts: the tool blocks nobody
        self.tool = None
        self.server = None
        self.service = None

    def tearDown(self):
        if self.tool is not None:
            self.tool.stop()
        self.game.exit()
        if self.server is not None:
            self.server.stop()
        if self.service is not None:
            self.service.close()

    def start_tool(self, port, send_evidence=None):
        if send_evidence is None:
            self.tool = tool_with_ban_service(port)
        else:
            self.tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n"
                             f"OverrideHost=127.0.0.1:{port}\nSendEvidence={send_evidence}\n",
                             stop_by="exit")
        self.tool.wait_text("Game found..\n")

    def play_a_little(self):
        """Chat and a kill, and waits until the tool's page shows both."""
        self.game.chat("Bob: ^1wallhack? never <3")
        # Kills recorded before the monitor's first pass count as old and
        # are never shown; the chat line on the console proves a pass ran.
        self.tool.wait_text("Bob: wallhack? never <3\n")
        self.game.kill(0, 4)  # Bob killed Me
        poll(lambda: "wallhack? never" in self.page() and "killed" in self.page(),
             "the chat line and the kill on the tool's page")

    def page(self):
        return split_answer(self, exchange(get("/")))[1]

    def test_a_report_brings_the_match_to_the_case_page(self):
        self.server = Server(ini_text(**NO_EVIDENCE))
        self.start_tool(self.server.port)
        self.play_a_little()
        self.assertIn("Report successful", report_through_page(self, BOB))

        panel = PanelClient(self.server)
        panel.first_administrator(self.server.setup_url(), "root", "a long enough password")

        def case_page():
            return html.unescape(panel.get(f"/player/{BOB}"))
        poll(lambda: "Bob killed Me" in case_page(), "the evidence on Bob's case page",
             detail=lambda: f"server:\n{self.server.output}\ntool:\n{self.tool.output}")
        page = case_page()
        evidence = page[page.index("<h2>Evidence</h2>"):]
        self.assertIn("Bob: wallhack? never <3", evidence, "the chat line, colour codes gone")
        self.assertIn(f"Reporter <a href=\"/player/{LOCAL}\">{LOCAL}</a> as Me reported Bob",
                      evidence)
        for name, player in (("Me", LOCAL), ("Bob", BOB), ("Carol", CAROL)):
            self.assertIn(f"<td data-label=\"Present\">{name}</td><td data-label=\"Id\">"
                          f"<a href=\"/player/{player}\">{player}</a></td>",
                          evidence, "the players present")
        self.assertIn("Seen as: <span", evidence)
        self.assertNotIn("<script", page)
        # Carol, present but not reported, was seen under her name too.
        self.assertIn(">Carol</span>", html.unescape(panel.get(f"/player/{CAROL}")))
        self.assertNotIn(NO_ENDPOINT_LINE, self.tool.output)
        self.assertNotIn(FAILED_LINE, self.tool.output)

        # Nothing of it is public: the public ban page of Bob has no names.
        status, _, body = self.server.request("GET", f"/ban/{BOB}")
        self.assertNotIn(b"wallhack", body)

    def test_with_the_key_off_nothing_follows_a_report(self):
        self.server = Server(ini_text(**NO_EVIDENCE))
        self.start_tool(self.server.port, send_evidence=0)
        self.play_a_little()
        self.assertIn("Report successful", report_through_page(self, BOB))
        time.sleep(QUIET_SPELL)
        panel = PanelClient(self.server)
        panel.first_administrator(self.server.setup_url(), "root", "a long enough password")
        page = panel.get(f"/player/{BOB}")
        self.assertIn(f"<a href=\"/player/{LOCAL}\">{LOCAL}</a></td>", page, "the report is there")
        evidence = page[page.index("<h2>Evidence</h2>"):]
        self.assertNotIn("wallhack", evidence)
        self.assertIn('<p class="muted">None.</p>', evidence)

    def test_a_service_without_the_path_costs_one_line_and_one_request(self):
        self.service = BanServiceFixture()
        self.start_tool(self.service.port)
        self.play_a_little()
        self.assertIn("Report successful", report_through_page(self, BOB))
        self.tool.wait_text(NO_ENDPOINT_LINE)
        with self.service.cond:
            self.assertEqual(len(self.service.evidence), 1)
            sent = json.loads(self.service.evidence[0])
        self.assertEqual((sent["reporter"], sent["reported"]), (LOCAL, BOB))
        self.assertEqual((sent["reporterName"], sent["reportedName"]), ("Me", "Bob"))
        self.assertIn("Bob killed Me", sent["kills"])

        # The next report goes as before, and no evidence follows it.
        self.assertIn("Report successful", report_through_page(self, CAROL))
        self.service.wait_requests("AddInfraction", 2)
        time.sleep(QUIET_SPELL)
        with self.service.cond:
            self.assertEqual(len(self.service.evidence), 1, "no second try after a 404")
        self.assertEqual(self.tool.count(NO_ENDPOINT_LINE), 1)
        self.assertNotIn(FAILED_LINE, self.tool.output)
        self.assertNotIn("Report failed", self.tool.output)


if __name__ == "__main__":
    unittest.main()
