"""The real tool beside the simulated match, pointed at the real community
server: reports made through the tool's page become the server's case, and
the server's bans reach the host's firewall through ban streaming.

The whole file runs in namespaces of its own (sandbox): the server, the
tool, the simulated game and the nftables table are this test's alone.
"""

import unittest

import sandbox
from fakegame import FakeGame
from fixtures import (BOB, CAROL, LOCAL, blocked, fail_if_other_games, firewall_state, poll,
                      report_through_page, set_up_match, statuses, tool_with_ban_service, verdict)
from serverrun import (ADD_ACTION, GET_ACTION, NO_EVIDENCE, PanelClient, Server, add_body,
                       ban_list_body, ini_text)

sandbox.enter()

DAVE = 76561198000000004
# Players of other matches who reported through their own tools.
ELSEWHERE = (76561198000000701, 76561198000000702)


class ServerBesideTheMatch(unittest.TestCase):
    def setUp(self):
        if not sandbox.inside():
            self.skipTest("needs the sandbox: the test owns the firewall table")
        fail_if_other_games(self)
        # Two distinct reporters make an automatic ban.
        self.server = Server(ini_text(AutoBanReporters=2, **NO_EVIDENCE))
        self.game = FakeGame()
        set_up_match(self.game)
        self.tool = None

    def tearDown(self):
        if self.tool is not None:
            self.tool.stop()
        self.game.exit()
        self.server.stop()

    def poll(self, condition, what):
        poll(condition, what,
             detail=lambda: f"{firewall_state(self.tool)}\nserver:\n{self.server.output}")

    def test_reports_and_bans_reach_the_hosts_firewall(self):
        # Bob was reported by two players elsewhere: banned before the match.
        self.assertEqual(verdict(self.server.soap(ADD_ACTION, add_body(ELSEWHERE[0], BOB))[2]), "false")
        self.assertEqual(verdict(self.server.soap(ADD_ACTION, add_body(ELSEWHERE[1], BOB))[2]), "true")
        # Carol has one report so far: not banned.
        self.assertEqual(verdict(self.server.soap(ADD_ACTION, add_body(ELSEWHERE[0], CAROL))[2]),
                         "false")

        self.game.host("10.0.0.1", 28960)
        self.start_hosting_tool()
        self.poll(lambda: blocked("10.0.0.2"), "the block of the banned player")
        self.assertFalse(blocked("10.0.0.3"), "one report does not ban")
        self.assertFalse(blocked("10.0.0.1"), "the host is never blocked")

        # The host's own report is the second distinct one against Carol:
        # the server bans her and says so, and the tool blocks her at once.
        page = report_through_page(self, CAROL)
        self.assertIn("\t\t\t\tReport successful<br />", page)
        self.assertTrue(blocked("10.0.0.3"), "the verdict of the second report blocks at once")
        status, _, body = self.server.soap(GET_ACTION, ban_list_body([LOCAL, BOB, CAROL]))
        self.assertEqual(status, 200)
        answers = statuses(body)
        self.assertEqual((answers[BOB][0], answers[CAROL][0], answers[LOCAL][0]),
                         ("true", "true", "false"))

    def start_hosting_tool(self):
        self.tool = tool_with_ban_service(self.server.port)
        self.tool.wait_text("BanService is streaming\n")

    def test_a_moderators_ban_and_unban_reach_the_host(self):
        panel = PanelClient(self.server)
        panel.first_administrator(self.server.setup_url(), "root", "a long enough password")
        for player in (BOB, DAVE):
            page = panel.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                                duration="permanent")
            self.assertIn("unban-button", page, "the player's page offers to lift the ban")

        self.game.join(6, DAVE, "10.0.0.4", 28963, "Dave")
        self.game.host("10.0.0.1", 28960)
        self.start_hosting_tool()
        self.poll(lambda: blocked("10.0.0.2") and blocked("10.0.0.4"),
                  "the blocks of the players banned in the panel")
        self.assertFalse(blocked("10.0.0.3"))

        panel.submit(f"/player/{DAVE}", f"/player/{DAVE}/unban", reason="appeal upheld")
        answers = statuses(self.server.soap(GET_ACTION, ban_list_body([BOB, DAVE]))[2])
        self.assertEqual((answers[BOB][0], answers[DAVE][0]), ("true", "false"))
        # The tool keeps a block for its five minutes; what the unban changes
        # is the next answer. A hosting tool that asks again (here: started
        # again, its blocks lifted at exit) blocks Bob and not Dave, who were
        # asked about in one query.
        self.tool.stop()
        self.assertFalse(blocked("10.0.0.4"))
        self.start_hosting_tool()
        self.poll(lambda: blocked("10.0.0.2"), "the block of the player still banned")
        self.assertFalse(blocked("10.0.0.4"), "the unbanned player is not blocked again")


if __name__ == "__main__":
    unittest.main()
