"""The web interface of the real tool, seen from the wire.

Each test starts the tool in a fresh directory and talks to its HTTP port
over raw sockets on loopback. The whole file runs in namespaces of its own
(sandbox), so the fixed ports never meet another program's.
"""

import html.parser
import re
import shutil
import socket
import subprocess
import time
import unittest

import sandbox
from fakegame import FakeGame
from fixtures import (ADMIN_PORT, BOB, CAROL, HTTP_PORT, LOCAL, action_link, chromium_dom, connect,
                      exchange, get, read_to_end, split_answer)
from toolrun import QUIET, Tool
from waits import PATIENCE

sandbox.enter()

class WebWithoutGame(unittest.TestCase):
    """No game runs: every page is the notice page, the refusals still hold."""

    @classmethod
    def setUpClass(cls):
        cls.tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n", stop_by="exit")
        # Class clean-ups run even when set-up fails, unlike tearDownClass.
        cls.addClassCleanup(cls.tool.stop)
        cls.tool.wait_text(f"Web interface located at http://localhost:{HTTP_PORT}\n")

    def test_start_up_lines_in_order(self):
        text = self.tool.text()
        expected = (f"Initialized server ( port {ADMIN_PORT} )..\n"
                    f"Initialized server ( port {HTTP_PORT} )..\n"
                    f"Web interface located at http://localhost:{HTTP_PORT}\n")
        self.assertIn(expected, text)

    def test_every_target_gets_the_notice_page(self):
        for target in ("/", "/favicon.ico", "/report?5", "/votekick?5", "/anything"):
            status, body = split_answer(self, exchange(get(target)))
            self.assertEqual(status, "200 OK", target)
            self.assertIn("\t\t\t\tGame is not running<br />\n", body, target)
            self.assertTrue(body.startswith("<!DOCTYPE html PUBLIC"), target)
            self.assertTrue(body.endswith("</html>\n"), target)

    def test_one_answer_then_close(self):
        # Two requests on one connection: only the first is answered.
        with connect() as s:
            s.sendall(get("/") + get("/"))
            answer = read_to_end(s)
        self.assertEqual(answer.count(b"HTTP/1.1 200 OK"), 1)
        split_answer(self, answer)

    def test_post_body_is_read_then_answered_like_get(self):
        request = (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\n"
                   b"hello=world")
        status, body = split_answer(self, exchange(request))
        self.assertEqual(status, "200 OK")
        self.assertIn("Game is not running", body)

    def test_curl_is_served(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        result = subprocess.run(
            ["curl", "-s", "-i", f"http://localhost:{HTTP_PORT}/"], capture_output=True,
            timeout=PATIENCE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_malformed_requests_get_nothing(self):
        for request in (b"GET / HTTP/1.1\r\nHost:localhost\r\n\r\n", b"GET /\r\n\r\n"):
            self.assertEqual(exchange(request), b"", request)

    def test_foreign_host_names_are_refused(self):
        for host in ("evil.example", "evil.example:3060", "localhost.evil.example:3060"):
            status, body = split_answer(self, exchange(get("/", f"Host: {host}\r\n")))
            self.assertEqual(status, "403 Forbidden", host)
            self.assertIn("Request refused", body, host)
            self.assertNotIn("Game is not running", body, host)
        for host in ("localhost", "127.0.0.1:3060", "[::1]:3060", "LOCALHOST:3060"):
            status, _ = split_answer(self, exchange(get("/", f"Host: {host}\r\n")))
            self.assertEqual(status, "200 OK", host)
        status, _ = split_answer(self, exchange(b"GET / HTTP/1.1\r\n\r\n"))
        self.assertEqual(status, "200 OK", "no Host header")

    def test_cross_site_actions_are_refused(self):
        for extra in ("Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
                      "Origin: http://evil.example\r\n",
                      "Referer: http://evil.example/page.html\r\n",
                      "Referer: http://localhost:8080/\r\n"):
            for target in ("/report?76561197960287930", "/votekick?76561197960287930"):
                status, body = split_answer(
                    self, exchange(get(target, "Host: localhost:3060\r\n" + extra)))
                self.assertEqual(status, "403 Forbidden", extra + target)
                self.assertIn("it came from another web site", body)
                self.assertIn('<a href="/">go back</a>', body)
        self.assertNotIn("Reporting", self.tool.text())
        self.assertNotIn("Requesting a votekick", self.tool.text())

    def test_slow_client_is_dropped_while_others_are_served(self):
        with connect() as slow, connect() as silent:
            slow.sendall(b"GET / HTTP/1.1\r\nHost: localh")
            for _ in range(3):
                status, _ = split_answer(self, exchange(get("/")))
                self.assertEqual(status, "200 OK")
            # Dropped by the tool's limit: our own patience would raise.
            self.assertEqual(read_to_end(slow), b"")
            self.assertEqual(read_to_end(silent), b"")

    def test_http_port_is_loopback_only_admin_port_is_not(self):
        if not sandbox.inside():
            self.skipTest("needs the sandbox to add an address")
        sandbox.add_loopback_address("10.231.0.1/32")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("10.231.0.1", HTTP_PORT), timeout=PATIENCE).close()
        socket.create_connection(("10.231.0.1", ADMIN_PORT), timeout=PATIENCE).close()


class PageDom(html.parser.HTMLParser):
    """The boxes (title and text), the player rows (cells and links) of a page."""

    def __init__(self, text):
        super().__init__()
        self.boxes = []  # [title, text]
        self.rows = []  # [[cell text, [hrefs]]]
        self._box_depth = 0
        self._in_title = False
        self._cell = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "div" and attrs.get("id") == "box":
            self.boxes.append([None, ""])
            self._box_depth = 1
        elif tag == "div" and self._box_depth:
            self._box_depth += 1
        if tag == "span" and attrs.get("id") == "title":
            self._in_title = True
        if tag == "tr":
            self.rows.append([])
        if tag == "td":
            self._cell = ["", []]
            self.rows[-1].append(self._cell)
        if tag == "a" and self._cell is not None:
            self._cell[1].append(attrs.get("href"))
        if tag == "br" and self._box_depth:
            self.boxes[-1][1] += "\n"

    def handle_endtag(self, tag):
        if tag == "div" and self._box_depth:
            self._box_depth -= 1
        if tag == "span":
            self._in_title = False
        if tag == "td":
            self._cell = None

    def handle_data(self, data):
        if self._in_title:
            self.boxes[-1][0] = data.strip()
        elif self._box_depth:
            self.boxes[-1][1] += data
        if self._cell is not None:
            self._cell[0] += data

    def box(self, title):
        for name, text in self.boxes:
            if name == title:
                return [line.strip() for line in text.split("\n") if line.strip()]
        return None


class WebWithGame(unittest.TestCase):
    """Beside the simulated game: the page shows the match as the game holds it."""

    @classmethod
    def setUpClass(cls):
        cls.game = FakeGame()
        cls.addClassCleanup(cls.game.exit)
        game = cls.game
        game.local_id(LOCAL)
        game.server(18, "Test Server")
        game.join(0, LOCAL, "10.0.0.1", 28960, "^1Me")
        game.join(4, BOB, "10.0.0.2", 28961, "<Bob>")
        game.join(17, CAROL, "10.0.0.3", 28962, "Carol & Co")
        game.host("10.0.0.2", 28961)
        cls.tool = Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n", stop_by="exit")
        cls.addClassCleanup(cls.tool.stop)
        cls.tool.wait_text("Game found")
        game.chat("Bob: hello <all>")
        # Kills recorded before the monitor's first pass count as old and
        # are never shown; a chat line on the console proves a pass ran.
        cls.tool.wait_text("Bob: hello <all>\n")
        game.kill(victim=17, attacker=4)
        game.kill(victim=0, attacker=0)
        cls.body = cls.wait_for_page(lambda body: "committed suicide" in body
                                     and "hello &lt;all&gt;" in body)

    @classmethod
    def wait_for_page(cls, predicate):
        deadline = time.monotonic() + PATIENCE
        body = ""
        while time.monotonic() < deadline:
            answer = exchange(get("/"))
            body = answer.decode("latin-1")
            if predicate(body):
                return body[body.index("\r\n\r\n") + 4:]
            time.sleep(0.2)
        raise AssertionError(f"the page never showed the match:\n{body}\n"
                             f"the tool said:\n{cls.tool.text()}")

    def test_status_page_shows_host_players_chat_and_kills(self):
        status, body = split_answer(self, exchange(get("/")))
        self.assertEqual(status, "200 OK")
        self.assertIn("\t\t\t<div id=\"box\">\n\t\t\t\t&lt;Bob&gt;\n\t\t\t</div>\n"
                      "\t\t\t<span id=\"title\">Host</span>\n", body)
        rows = re.findall(r"<td>(.*?)</td>\n\t+<td><a href=\"https://steamcommunity.com/profiles/"
                          r"(\d+)\">profile</a></td>\n\t+<td><a href=\"/report\?(\d+)&token=[0-9a-f]{32}\">report</a>"
                          r"</td>\n\t+</tr>", body)
        self.assertEqual(rows, [("Me", str(LOCAL), str(LOCAL)), ("&lt;Bob&gt;", str(BOB), str(BOB)),
                                ("Carol & Co", str(CAROL), str(CAROL))])
        self.assertNotIn("/votekick?", body, "no kick links while the host's tool is not found")
        self.assertIn("\t\t\t\tBob: hello &lt;all&gt;<br />\n", body)
        self.assertIn("\t\t\t\t&lt;Bob&gt; <b>killed</b> Carol & Co<br />\n", body)

    def test_favicon_gets_no_bytes(self):
        for target in ("/favicon.ico", "/favicon.ico?v=2"):
            with connect() as s:
                s.sendall(get(target))
                self.assertEqual(read_to_end(s), b"", target)

    def test_action_links_answer_a_result_page(self):
        # No ban service answers on this sandbox's loopback, so a report
        # fails; a votekick needs the host's tool, which this match's host
        # does not run.
        # The page has no kick links here; the votekick carries the run's
        # token from the report link, as a kick link would.
        _, page = split_answer(self, exchange(get("/")))
        report = action_link(page, "report", BOB)
        token = report[report.index("&token="):]
        for target, message in ((report, "Report failed unexpectedly"),
                                (f"/votekick?{BOB}{token}", "Server is not Morvellan enabled")):
            status, body = split_answer(self, exchange(get(target)))
            self.assertEqual(status, "200 OK")
            self.assertIn(f"\t\t\t\t{message}<br />\n\t\t\t\t\t<a href=\"/\">go back</a>", body)

    def test_headless_chromium_finds_the_match_in_the_dom(self):
        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("chromium is not installed")
        result = chromium_dom(browser)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        dom = PageDom(result.stdout.decode("utf-8", "replace"))
        self.assertEqual(dom.box("Host"), ["<Bob>"])
        cells = [[cell[0] for cell in row] for row in dom.rows]
        links = [[href for cell in row for href in cell[1]] for row in dom.rows]
        self.assertEqual(cells, [["Me", "profile", "report"], ["<Bob>", "profile", "report"],
                                 ["Carol & Co", "profile", "report"]])
        self.assertEqual([row[0] for row in links],
                         [f"https://steamcommunity.com/profiles/{i}" for i in (LOCAL, BOB, CAROL)])
        for row, i in zip(links, (LOCAL, BOB, CAROL)):
            self.assertRegex(row[1], r"^/report\?%d&token=[0-9a-f]{32}$" % i)
        self.assertEqual(dom.box("Chat"), ["Bob: hello <all>"])
        self.assertEqual(dom.box("Kills"), ["<Bob> killed Carol & Co", "Me committed suicide"])


class ListenerStartUp(unittest.TestCase):
    def test_admin_port_taken_ends_before_the_web_listener(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 3062))
        taken.listen()
        tool = Tool(QUIET + "HttpPort=3063\nAdminPort=3062\n", stop_by="exit")
        try:
            tool.wait_text("Press enter to exit..\n")
            text = tool.text()
            self.assertIn("Problem binding socket ( port 3062 ): 98\n", text)
            self.assertNotIn("Initialized server", text)
            self.assertNotIn("Web interface located", text)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", 3063), timeout=PATIENCE).close()
        finally:
            tool.stop()
            taken.close()

    def test_http_port_setting_uses_its_low_16_bits(self):
        tool = Tool(QUIET + f"HttpPort={65536 + 3064}\nAdminPort=3065\n", stop_by="exit")
        try:
            # The address said is the one listened on.
            tool.wait_text("Web interface located at http://localhost:3064\n")
            self.assertIn("Initialized server ( port 3064 )..\n", tool.text())
            status, _ = split_answer(self, exchange(get("/", "Host: localhost:3064\r\n"), 3064))
            self.assertEqual(status, "200 OK")
        finally:
            tool.stop()


if __name__ == "__main__":
    unittest.main()
