"""The match page ("/match") of the real tool beside the simulated game and a
stand-in ban service on loopback: who is present and with what standing,
who left and can still be reported, the host's votes and blocks, the page
in headless Chromium at a phone's width; and the start-up lines about the
web port and unknown keys.

The whole file runs in namespaces of its own (sandbox).
"""

import html
import re
import tempfile
import time
import unittest

import sandbox
from chromium import missing_browser, start_chromium
from fakegame import FakeGame
from fixtures import (ADMIN_PORT, BOB, CAROL, HTTP_PORT, LOCAL, SANITIZER_MARKS,
                      BanServiceFixture, blocked, exchange, firewall_state, get, poll,
                      split_answer)
from toolrun import QUIET, Tool
from waits import PATIENCE

sandbox.enter()

DAVE = 76561198000000004
# A ban that ends 2027-01-05 10:00:00 UTC.
BAN_END = 1799143200000
STANDING_FAILED = ("Standing could not be read from the ban service; "
                   "the match page shows what it had..\n")
NO_API = "The ban service has no standing API (404); the match page shows no standing..\n"


def match_page(test):
    status, body = split_answer(test, exchange(get("/match")))
    test.assertEqual(status, "200 OK")
    return body


def row(page, prefix, player):
    """The <li> of a present ("p") or departed ("l") player, or ""."""
    found = re.search(r'<li id="%s%d">(.*?)</li>' % (prefix, player), page, re.S)
    return found.group(1) if found else ""


def link(row_html, action, player):
    found = re.search(r'href="(/%s\?%d&amp;token=[0-9a-f]+&amp;from=match)"' % (action, player),
                      row_html)
    return html.unescape(found.group(1)) if found else None


def wait_for_page(test, tool, predicate, what):
    deadline = time.monotonic() + PATIENCE
    page = ""
    while time.monotonic() < deadline:
        page = match_page(test)
        if predicate(page):
            return page
        time.sleep(0.3)
    raise AssertionError(f"{what} never showed on /match:\n{page}\nconsole:\n{tool.text()}")


def start_match(game, host_address):
    game.local_id(LOCAL)
    game.server(18, "Test Server")
    game.join(0, LOCAL, "10.0.0.1", 28960, "^7Me")
    game.join(4, BOB, "10.0.0.2", 28961, "Bob")
    game.join(9, CAROL, "10.0.0.3", 28962, "^1Ca<b>rol</b>")
    game.join(11, DAVE, "10.0.0.4", 28963, "^2Dave")
    game.host(host_address, 28960 if host_address == "10.0.0.1" else 28961)


class MatchPageOnAClient(unittest.TestCase):
    """Bob hosts (without the tool); the local player is a client. The ban
    service has the JSON API and bans Carol until a date."""

    @classmethod
    def setUpClass(cls):
        cls.bans = BanServiceFixture()
        cls.addClassCleanup(cls.bans.close)
        cls.bans.api_bans = {CAROL: BAN_END}
        cls.game = FakeGame()
        cls.addClassCleanup(cls.game.exit)
        start_match(cls.game, "10.0.0.2")
        cls.tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n"
                                f"OverrideHost=127.0.0.1:{cls.bans.port}\n", stop_by="exit")
        cls.addClassCleanup(cls.tool.stop)
        cls.tool.wait_text(f"Match page at http://localhost:{HTTP_PORT}/match\n")
        cls.tool.wait_text("Game found")
        cls.game.chat("Carol: gg <all>")
        cls.tool.wait_text("Carol: gg <all>\n")
        cls.game.kill(victim=4, attacker=9)

    def test_1_standing_is_asked_only_once_the_page_is_read(self):
        # The tool has watched the match for a while (a chat line came
        # through); nobody read /match, so the service was not asked.
        status, _ = split_answer(self, exchange(get("/")))
        self.assertEqual(status, "200 OK")
        time.sleep(1.5)
        self.assertEqual(self.bans.api_requests, [], "asked without a reader")
        page = wait_for_page(self, self.tool, lambda p: "banned until" in row(p, "p", CAROL),
                             "Carol's ban")
        self.assertIn("banned until 2027-01-05 10:00:00 UTC", row(page, "p", CAROL))
        self.assertIn("4 reports standing", row(page, "p", CAROL))
        self.assertIn("not banned", row(page, "p", BOB))
        # More reads within the minute ask nothing more about anybody.
        for _ in range(5):
            match_page(self)
            time.sleep(0.3)
        asked = [i for request in self.bans.api_requests for i in request]
        self.assertEqual(sorted(asked), sorted({LOCAL, BOB, CAROL, DAVE}),
                         f"each player once: {self.bans.api_requests}")
        self.assertNotIn(STANDING_FAILED, self.tool.text())

    def test_2_names_are_coloured_and_escaped_and_lines_timed(self):
        page = wait_for_page(self, self.tool, lambda p: "killed" in p, "the kill")
        carol = row(page, "p", CAROL)
        self.assertIn('<span class="c1">Ca&lt;b&gt;rol&lt;/b&gt;</span>', carol)
        self.assertNotIn("<b>rol", page)
        self.assertRegex(page, r"<li><time>\d\d:\d\d:\d\d</time> Carol: gg &lt;all&gt;</li>")
        self.assertRegex(page, r"<li><time>\d\d:\d\d:\d\d</time> .*<b>killed</b> Bob</li>")
        # A client has no kick links (the host's tool is not found) and no
        # link at all on its own row.
        self.assertNotIn("/votekick?", page)
        self.assertNotIn("href", row(page, "p", LOCAL))
        self.assertIsNotNone(link(row(page, "p", BOB), "report", BOB))

    def test_3_a_player_who_left_is_listed_and_can_be_reported(self):
        self.game.leave(11)
        page = wait_for_page(self, self.tool, lambda p: row(p, "l", DAVE), "Dave's departure")
        self.assertEqual(row(page, "p", DAVE), "", "no longer present")
        dave = row(page, "l", DAVE)
        self.assertIn('<span class="c2">Dave</span>', dave)
        self.assertRegex(dave, r"left <time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC</time>")
        report = link(dave, "report", DAVE)
        self.assertIsNotNone(report, dave)
        self.assertIsNone(link(dave, "votekick", DAVE))
        status, body = split_answer(self, exchange(get(report)))
        self.assertEqual(status, "200 OK")
        self.assertIn("Report successful", body)
        self.assertIn('<a href="/match">go back</a>', body)
        reported = self.bans.wait_requests("AddInfraction")
        self.assertIn(f"<ReportedCommunityId>{DAVE}</ReportedCommunityId>", reported[-1][2])
        poll(lambda: self.bans.evidence, "the match evidence", detail=self.tool.text)
        evidence = self.bans.evidence[-1]
        self.assertIn(f'"reported":{DAVE},"reporterName":"Me","reportedName":"Dave"', evidence)
        self.assertIn(f'{{"name":"Dave","id":{DAVE}}}', evidence, "he is among the players")

    def test_5_no_sanitizer_spoke(self):
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, self.tool.text())

    def test_4_chromium_at_390_px_light_and_dark(self):
        if missing_browser():
            self.skipTest(missing_browser())
        with tempfile.TemporaryDirectory(prefix="morvellan-chromium-") as profile:
            driver = start_chromium(profile)
            try:
                driver.set_window_size(390, 844)
                backgrounds = []
                for scheme in ("light", "dark"):
                    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                        "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                    driver.get(f"http://localhost:{HTTP_PORT}/match")
                    width = driver.execute_script("return window.innerWidth")
                    scroll = driver.execute_script(
                        "return document.documentElement.scrollWidth")
                    self.assertLessEqual(scroll, width, f"sideways scrolling in {scheme}")
                    backgrounds.append(driver.execute_script(
                        "return getComputedStyle(document.body).backgroundColor"))
                    red = driver.execute_script(
                        "return getComputedStyle(document.querySelector("
                        f"'#p{CAROL} .c1')).color")
                    self.assertNotEqual(red, driver.execute_script(
                        "return getComputedStyle(document.body).color"), "colour drawn")
                    self.assertEqual(driver.execute_script(
                        f"return document.querySelector('#p{CAROL} .name').textContent"),
                        "Ca<b>rol</b>")
                    self.assertEqual(driver.execute_script(
                        "return document.querySelectorAll('.name b, .name script').length"), 0)
                self.assertNotEqual(backgrounds[0], backgrounds[1], "a dark scheme")
            finally:
                driver.quit()


class MatchPageOnTheHost(unittest.TestCase):
    """The local player hosts: kick links, votes, and a block with its end."""

    def test_host_row_blocks_and_standing_from_the_ban_list(self):
        bans = BanServiceFixture()
        self.addCleanup(bans.close)
        bans.guilty = {BOB}
        bans.banned = {CAROL}
        game = FakeGame()
        self.addCleanup(game.exit)
        start_match(game, "10.0.0.1")
        tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n"
                            f"OverrideHost=127.0.0.1:{bans.port}\n", stop_by="exit")
        self.addCleanup(tool.stop)
        tool.wait_text("Game found")
        page = wait_for_page(
            self, tool, lambda p: "/votekick?" in p and "banned</span>" in row(p, "p", CAROL),
            "kick links and Carol's ban")
        me = row(page, "p", LOCAL)
        self.assertIn("host: cannot be kicked", me)
        self.assertNotIn("href", me, "no link on the host's own row")
        self.assertIsNotNone(link(row(page, "p", BOB), "votekick", BOB))
        self.assertIn("votes 0/", row(page, "p", BOB))
        # This fixture has no JSON API: Carol's ban can only come from the
        # host's own GetBanList answers.
        self.assertIn('<span class="banned">banned</span>', row(page, "p", CAROL))
        # A report the service upholds blocks Bob; the page says until when.
        status, body = split_answer(self, exchange(get(link(row(page, "p", BOB), "report", BOB))))
        self.assertIn("Report successful", body)
        poll(lambda: blocked("10.0.0.2"), "Bob's block", detail=lambda: firewall_state(tool))
        page = wait_for_page(self, tool, lambda p: "blocked until" in row(p, "p", BOB),
                             "Bob's block")
        self.assertRegex(row(page, "p", BOB),
                         r"blocked until \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC")
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, tool.text())


class StandingWithoutTheApi(unittest.TestCase):
    def test_one_request_said_once(self):
        bans = BanServiceFixture()  # no JSON API: 404
        self.addCleanup(bans.close)
        game = FakeGame()
        self.addCleanup(game.exit)
        start_match(game, "10.0.0.2")
        tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n"
                            f"OverrideHost=127.0.0.1:{bans.port}\n", stop_by="exit")
        self.addCleanup(tool.stop)
        tool.wait_text("Game found")
        wait_for_page(self, tool, lambda p: row(p, "p", BOB), "Bob")
        tool.wait_text(NO_API)
        for _ in range(5):
            self.assertIn("standing unknown", row(match_page(self), "p", BOB))
            time.sleep(0.3)
        self.assertEqual(len(bans.api_requests), 1, bans.api_requests)
        self.assertEqual(tool.count(NO_API), 1)

    def test_show_standing_off_asks_nothing(self):
        bans = BanServiceFixture()
        self.addCleanup(bans.close)
        bans.api_bans = {}
        game = FakeGame()
        self.addCleanup(game.exit)
        start_match(game, "10.0.0.2")
        tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\nShowStanding=0\n"
                            f"OverrideHost=127.0.0.1:{bans.port}\n", stop_by="exit")
        self.addCleanup(tool.stop)
        tool.wait_text("Game found")
        page = wait_for_page(self, tool, lambda p: row(p, "p", BOB), "Bob")
        time.sleep(1)
        match_page(self)
        self.assertNotIn("standing", row(page, "p", BOB))
        self.assertEqual(bans.api_requests, [])


class StartUpLines(unittest.TestCase):
    """What the tool says at start about its web port and unknown keys."""

    def test_settings_table(self):
        rows = [
            # (ini lines, lines said, port listened on or None for any)
            ("HttpPort=99999\n",
             ['HttpPort "99999" is not a port from 1 to 65535; the web interface took port '
              '34463 instead..\n', "Web interface located at http://localhost:34463\n",
              "Match page at http://localhost:34463/match\n"], 34463),
            ("HttpPort=-5\n",
             ['HttpPort "-5" is not a port from 1 to 65535; the web interface took port 65531 '
              'instead..\n', "Web interface located at http://localhost:65531\n"], 65531),
            ("HttpPort=abc\n", ['HttpPort "abc" is not a port from 1 to 65535'], None),
            ("HttpPort=3070\nBanStreeming=0\n",
             ["Unknown key BanStreeming in [Morvellan] of Morvellan.ini is ignored; did you mean "
              "BanStreaming?\n", "BanService is streaming\n",
              "Web interface located at http://localhost:3070\n"], 3070),
        ]
        for ini, lines, port in rows:
            with self.subTest(ini=ini), Tool(QUIET + f"AdminPort={ADMIN_PORT}\n" + ini,
                                             stop_by="exit") as tool:
                tool.wait_text("BanService is")
                text = tool.text()
                for line in lines:
                    self.assertIn(line, text)
                said = re.search(r"Web interface located at http://localhost:(\d+)\n", text)
                self.assertIsNotNone(said, text)
                if port is not None:
                    self.assertEqual(int(said.group(1)), port)
                # The port said is the one that answers.
                bound = int(said.group(1))
                status, _ = split_answer(
                    self, exchange(get("/", f"Host: localhost:{bound}\r\n"), bound))
                self.assertEqual(status, "200 OK")


if __name__ == "__main__":
    unittest.main()
