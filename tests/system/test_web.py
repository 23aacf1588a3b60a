"""The web interface of the real tool, seen from the wire.

Each test starts the tool in a fresh directory and talks to its HTTP port
over raw sockets on loopback. The whole file runs in namespaces of its own
(sandbox), so the fixed ports never meet another program's.
"""

import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import sandbox

sandbox.enter()

HTTP_PORT = 3060
ADMIN_PORT = 3061
PATIENCE = 120.0  # sanitizer builds are slow; nothing here waits this long when all is well

HEADER = re.compile(
    rb"HTTP/1\.1 (?P<status>\d{3} [A-Za-z ]+)\r\n"
    rb"Server: morvellan\r\n"
    rb"Content-Type: text/html\r\n"
    rb"Accept-Ranges: bytes\r\n"
    rb"Content-Length: (?P<length>\d+)\r\n"
    rb"Connection: close\r\n"
    rb"\r\n")


class ToolProcess:
    """The tool in a temp dir with a given INI; its console on pipes."""

    def __init__(self, ini):
        self.dir = tempfile.TemporaryDirectory(prefix="morvellan-web-")
        with open(os.path.join(self.dir.name, "Morvellan.ini"), "w") as f:
            f.write("[Morvellan]\nCheckForUpdates=0\n" + ini)
        self.proc = subprocess.Popen(
            [os.environ["MORVELLAN_BIN"]], cwd=self.dir.name, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._text = b""
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self._text += chunk
                self._cond.notify_all()

    def text(self):
        with self._cond:
            return self._text.decode("latin-1")

    def wait_text(self, needle, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        with self._cond:
            while needle.encode() not in self._text:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no {needle!r} in:\n{self._text.decode('latin-1')}")
                self._cond.wait(min(left, 0.5))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"exit\n\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=PATIENCE)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=10)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        self.dir.cleanup()


def connect(port=HTTP_PORT, address="127.0.0.1"):
    s = socket.create_connection((address, port), timeout=PATIENCE)
    s.settimeout(PATIENCE)
    return s


def read_to_end(s):
    """Everything until the server closes; a reset counts as the end."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def exchange(request, port=HTTP_PORT):
    with connect(port) as s:
        s.sendall(request)
        return read_to_end(s)


def get(target, headers="Host: localhost:3060\r\n"):
    return f"GET {target} HTTP/1.1\r\n{headers}\r\n".encode()


def split_answer(test, answer):
    """Checks the header's exact lines and length; returns (status, body)."""
    match = HEADER.match(answer)
    test.assertIsNotNone(match, answer[:300])
    body = answer[match.end():]
    test.assertEqual(int(match.group("length")), len(body), "Content-Length equals the body")
    return match.group("status").decode(), body.decode("latin-1")


class WebWithoutGame(unittest.TestCase):
    """No game runs: every page is the notice page, the refusals still hold."""

    @classmethod
    def setUpClass(cls):
        cls.tool = ToolProcess(f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n")
        cls.tool.wait_text(f"Web interface located at http://localhost:{HTTP_PORT}\n")

    @classmethod
    def tearDownClass(cls):
        cls.tool.stop()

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


class ListenerStartUp(unittest.TestCase):
    def test_admin_port_taken_ends_before_the_web_listener(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 3062))
        taken.listen()
        tool = ToolProcess("HttpPort=3063\nAdminPort=3062\n")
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
        tool = ToolProcess(f"HttpPort={65536 + 3064}\nAdminPort=3065\n")
        try:
            tool.wait_text(f"Web interface located at http://localhost:{65536 + 3064}\n")
            self.assertIn("Initialized server ( port 3064 )..\n", tool.text())
            status, _ = split_answer(self, exchange(get("/", "Host: localhost:3064\r\n"), 3064))
            self.assertEqual(status, "200 OK")
        finally:
            tool.stop()


if __name__ == "__main__":
    unittest.main()
