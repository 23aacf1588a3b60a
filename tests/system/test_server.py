"""The community server as a process: the ban service over real sockets,
hostile connections, start-up failures, the version file read by the real
tool, and two copies of the server on one PostgreSQL.

The whole file runs in namespaces of its own (sandbox): the servers, the
tool and the throw-away PostgreSQL see only their own loopback.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import sandbox
from fixtures import (closed, fault_code, free_port, read_reply, status_of, statuses, verdict,
                      wait_until)
from serverrun import (ADD_ACTION, GET_ACTION, NO_EVIDENCE, SOAP_PATH, Server, add_body,
                       ban_list_body, ini_text)
from toolrun import Tool
from waits import PATIENCE

sandbox.enter()

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class BanServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ini_text(AutoBanReporters=3, **NO_EVIDENCE))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_cleanly()

    def test_reports_become_a_ban_that_ban_lists_answer(self):
        reported = 76561198000000100
        expected = ["false", "false", "true", "true"]
        # The third distinct reporter bans; a fourth report still says banned.
        for reporter, word in zip(range(76561198000000001, 76561198000000005), expected):
            status, headers, body = self.server.soap(ADD_ACTION, add_body(reporter, reported))
            self.assertEqual(status, 200, body)
            self.assertTrue(headers["content-type"].startswith("text/xml"))
            self.assertEqual(verdict(body), word, f"reporter {reporter}")
        # A repeat of the first reporter changes nothing.
        status, _, body = self.server.soap(ADD_ACTION, add_body(76561198000000001, reported))
        self.assertEqual(verdict(body), "true")

        status, _, body = self.server.soap(
            GET_ACTION, ban_list_body([reported, 76561198000000999, "x", 0, 9223372036854775808]))
        self.assertEqual(status, 200, body)
        answers = statuses(body)
        self.assertEqual(answers[reported][0], "true")
        self.assertGreaterEqual(answers[reported][1], 3)
        self.assertEqual(answers[76561198000000999], ("false", 0))
        self.assertEqual(set(answers), {reported, 76561198000000999},
                         "odd ids are left out, the rest answered")

    def test_soap_action_may_be_absent_or_empty(self):
        for action in (None, ""):
            with self.subTest(action=action):
                status, _, body = self.server.soap(action, ban_list_body([42]))
                self.assertEqual(status, 200, body)
                self.assertEqual(statuses(body), {42: ("false", 0)})

    def test_wsdl(self):
        rows = [
            # (Host header, location in the WSDL)
            (None, f"http://127.0.0.1:{self.server.port}{SOAP_PATH}"),
            ("bans.example.org", f"http://bans.example.org{SOAP_PATH}"),
            ('x"/><evil>', f"http://127.0.0.1:{self.server.port}{SOAP_PATH}"),
        ]
        for host, location in rows:
            with self.subTest(host=host):
                headers = {} if host is None else {"Host": host}
                status, reply_headers, body = self.server.request(
                    "GET", SOAP_PATH + "?WSDL", headers=headers)
                self.assertEqual(status, 200)
                self.assertEqual(reply_headers["content-length"], str(len(body)))
                address = ET.fromstring(body).find(
                    ".//{http://schemas.xmlsoap.org/wsdl/soap/}address")
                self.assertEqual(address.get("location"), location)

    def test_faults(self):
        deep = ("<soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'>"
                "<soap:Body><GetBanList xmlns='ostrafell'><CommunityIds>" + "<a>" * 5000
                + "</a>" * 5000 + "</CommunityIds></GetBanList></soap:Body></soap:Envelope>")
        rows = [
            # (what, SOAPAction, body)
            ("malformed", ADD_ACTION, "<soap:Envelope><soap:Body>"),
            ("cut", ADD_ACTION, add_body(1, 2)[:150]),
            ("other operation's action", GET_ACTION, add_body(1, 2)),
            ("reporter 0", ADD_ACTION, add_body(0, 2)),
            ("reported 2^63", ADD_ACTION, add_body(1, 9223372036854775808)),
            ("reported negative", ADD_ACTION, add_body(1, -5)),
            ("reporter not a number", ADD_ACTION, add_body("abc", 2)),
            ("101 ids", GET_ACTION, ban_list_body(range(1, 102))),
            ("deep", GET_ACTION, deep),
            ("a DTD", ADD_ACTION, '<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
             + add_body(1, 2)),
        ]
        for what, action, body in rows:
            with self.subTest(what=what):
                status, headers, reply = self.server.soap(action, body)
                self.assertEqual(status, 500, reply)
                self.assertEqual(fault_code(reply), "soap:Client", reply)
                self.assertEqual(headers["content-length"], str(len(reply)))
        # A full batch is still answered.
        status, _, reply = self.server.soap(GET_ACTION, ban_list_body(range(1, 101)))
        self.assertEqual(status, 200)
        self.assertEqual(len(statuses(reply)), 100)

    def test_version_file_and_other_paths(self):
        status, headers, body = self.server.request("GET", "/version.txt")
        self.assertEqual((status, body), (200, b"1.1.0\r\n\r\n"))
        self.assertTrue(headers["content-type"].startswith("text/plain"))
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertEqual(headers["x-frame-options"], "DENY")
        self.assertEqual(self.server.request("POST", "/version.txt", body=b"x")[0], 405)
        self.assertEqual(self.server.request("HEAD", "/version.txt")[0], 200)

    def test_keep_alive_close_and_http_1_0(self):
        request = (f"GET /version.txt HTTP/1.1\r\nHost: x\r\n\r\n").encode()
        with self.server.connect() as sock:
            for _ in range(3):  # one connection, several requests
                sock.sendall(request)
                reply = read_reply(sock)
                self.assertEqual(status_of(reply), 200, reply)
                self.assertTrue(reply.endswith(b"1.1.0\r\n\r\n"))
        rows = [
            b"GET /version.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            b"GET /version.txt HTTP/1.0\r\n\r\n",
        ]
        for request in rows:
            with self.subTest(request=request), self.server.connect() as sock:
                sock.sendall(request)
                reply = read_reply(sock)
                self.assertEqual(status_of(reply), 200, reply)
                self.assertIn(b"Content-Length: 9\r\n", reply)
                self.assertTrue(closed(sock), "the server keeps the connection open")
        # HTTP/1.0 asking for keep-alive gets it.
        with self.server.connect() as sock:
            for _ in range(2):
                sock.sendall(b"GET /version.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                self.assertEqual(status_of(read_reply(sock)), 200)

    def test_expect_continue(self):
        body = ban_list_body([5]).encode()
        with self.server.connect() as sock:
            sock.sendall((f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}"
                          "\r\nExpect: 100-continue\r\n\r\n").encode())
            interim = b""
            while b"\r\n\r\n" not in interim:
                piece = sock.recv(4096)
                self.assertTrue(piece, "closed before 100 Continue")
                interim += piece
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
            sock.sendall(body)
            reply = read_reply(sock)
            self.assertEqual(status_of(reply), 200, reply)
            self.assertIn(b"<CommunityId>5</CommunityId>", reply)


class ConcurrentReportsTest(unittest.TestCase):
    """Reports against one player arriving at once on many connections are
    taken one after another: exactly the reports before the ban say false."""

    THREADS = 8
    EACH = 3

    def test_the_ban_falls_on_exactly_one_report(self):
        with Server(ini_text(AutoBanReporters=3, SourceReportsPerHour=1000, Threads=4,
                                   StoredReportsPerHour=100000, **NO_EVIDENCE)) as server:
            reported = 76561198000000900
            verdicts = []
            failures = []
            lock = threading.Lock()

            def report(first):
                for reporter in range(first, first + self.EACH):
                    try:
                        status, _, body = server.soap(ADD_ACTION, add_body(reporter, reported))
                        with lock:
                            verdicts.append(verdict(body) if status == 200 else status)
                    except Exception as e:  # noqa: BLE001 - reported below
                        with lock:
                            failures.append(repr(e))

            threads = [threading.Thread(target=report, args=(1000 + i * self.EACH,))
                       for i in range(self.THREADS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(PATIENCE)
            self.assertEqual(failures, [])
            self.assertEqual(len(verdicts), self.THREADS * self.EACH)
            self.assertEqual(sorted(verdicts).count("false"), 2, verdicts)
            self.assertEqual(verdicts.count("true"), self.THREADS * self.EACH - 2, verdicts)


class TrustProxyTest(unittest.TestCase):
    """The source address of a report is the socket's peer, or, only for a
    connection from the proxy named by TrustProxy, the last address of
    X-Forwarded-For. One counted report per source address: a second
    reporter's report bans only when it comes from another address."""

    def test_forwarded_addresses_are_believed_only_from_the_proxy(self):
        rows = [
            # (TrustProxy, X-Forwarded-For of the two reports, second verdict)
            ("", ("192.0.2.1", "192.0.2.2"), "false"),
            ("127.0.0.2", ("192.0.2.1", "192.0.2.2"), "false"),
            ("127.0.0.1", ("192.0.2.1", "192.0.2.2"), "true"),
            # The client's own claims before the proxy's entry count for nothing.
            ("127.0.0.1", ("10.0.0.9, 192.0.2.1", "10.0.0.8, 192.0.2.1"), "false"),
            # What is not an address counts as the proxy's own.
            ("127.0.0.1", ("not an address", "999.1.1.1"), "false"),
        ]
        for trust, forwarded, second in rows:
            with self.subTest(trust=trust, forwarded=forwarded), \
                    Server(ini_text(AutoBanReporters=2, SourceReportsPerHour=1, **NO_EVIDENCE,
                                    TrustProxy=trust)) as server:
                verdicts = []
                for reporter, address in zip((21, 22), forwarded):
                    body = add_body(reporter, 76561198000000300).encode()
                    status, _, reply = server.request(
                        "POST", SOAP_PATH, body=body,
                        headers={"Content-Type": "text/xml; charset=utf-8",
                                 "SOAPAction": f'"{ADD_ACTION}"', "X-Forwarded-For": address})
                    self.assertEqual(status, 200, reply)
                    verdicts.append(verdict(reply))
                self.assertEqual(verdicts, ["false", second])


class HostileConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The least rate so low that a request head earns its connection
        # minutes: connections waiting for a body are then not slow, and
        # a full listener has none it may close.
        cls.server = Server(ini_text(MaxConnections=4, MaxRequestBytes=4096, HeaderMillis=500,
                                     IdleMillis=1000, MinBodyBytesPerSecond=1))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assert_still_serves(self):
        status, _, body = self.server.soap(GET_ACTION, ban_list_body([7]))
        self.assertEqual(status, 200, body)

    def test_refused_requests(self):
        big = "x" * 5000
        rows = [
            # (what, bytes sent, status)
            ("body over the limit",
             (f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"
              ).encode(), 413),
            ("chunked body over the limit",
             (f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              f"{len(big):x}\r\n{big}\r\n0\r\n\r\n").encode(), 413),
            ("header over 8 KiB",
             b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n", 431),
            ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
        ]
        for what, data, status in rows:
            with self.subTest(what=what), self.server.connect() as sock:
                sock.sendall(data)
                reply = read_reply(sock)
                self.assertEqual(status_of(reply), status, reply[:200])
                self.assertTrue(closed(sock))
        self.assert_still_serves()

    def test_the_panel_takes_a_ban_import_over_the_public_limit(self):
        # A ban import is a form of up to a few MiB: the public listener's
        # body limit (4 KiB in this class, refused in the table above) must
        # not apply to the panel's listener.
        form = ("csrf=x&data=" + "1" * 200_000).encode()
        status, _, _ = self.server.request(
            "POST", "/import", form, {"Content-Type": "application/x-www-form-urlencoded"},
            panel=True)
        # Read whole, then refused for what it is (no session), not its size.
        self.assertIn(status, (303, 403))

    def test_cut_request_is_dropped(self):
        body = add_body(1, 2).encode()
        with self.server.connect() as sock:
            sock.sendall((f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: "
                          f"{len(body)}\r\nSOAPAction: \"{ADD_ACTION}\"\r\n\r\n").encode()
                         + body[:40])
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(read_reply(sock), b"", "a cut request gets no answer")
        self.assert_still_serves()

    def test_slow_header_is_closed(self):
        with self.server.connect() as sock:
            sock.sendall(b"GET /version.txt HTTP/1.1\r\nHost: x\r\n")
            # Nothing more: the header block never completes.
            self.assertTrue(closed(sock), "a header that never ends keeps its connection")
        with self.server.connect() as sock:
            # Nothing at all.
            self.assertTrue(closed(sock), "a silent connection is kept")
        self.assert_still_serves()

    def test_connections_over_the_limit_are_closed_when_none_may_go(self):
        held = [self.server.connect() for _ in range(4)]
        try:
            # Each held connection is in the middle of a request (the server
            # has read its header and waits for the body) and within its
            # rate, so none is idle or slow and none may go for a newcomer.
            for sock in held:
                sock.sendall((f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                              "Expect: 100-continue\r\n\r\n").encode())
                self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n"))
            with self.server.connect() as extra:
                extra.sendall(b"GET /version.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_reply(extra), b"", "the fifth connection was served")
        finally:
            for sock in held:
                sock.close()
        # Once they have gone, new connections are served again.
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                status = self.server.request("GET", "/version.txt")[0]
            except (ConnectionError, http.client.HTTPException):
                status = None
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(status, 200)


class StartUpTest(unittest.TestCase):
    def test_clean_stop(self):
        for sig in ("SIGTERM", "SIGINT"):
            with self.subTest(signal=sig):
                server = Server()
                self.assertIn("Morvellan server 1.1.0\n", server.output)
                self.assertTrue(server.setup_url().startswith(
                    f"http://127.0.0.1:{server.panel_port}/setup?token="))
                server.proc.send_signal(getattr(signal, sig))
                self.assertEqual(server.wait_exit(PATIENCE), 0)
                server.stop()

    def test_failures_are_one_line_and_exit_1(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            busy_port = busy.getsockname()[1]
            rows = [
                # (what, INI, arguments, a word of the line)
                ("bad setting", ini_text(Threads="many"), [], "Threads"),
                ("unknown flag", None, ["--verbose"], "--verbose"),
                ("missing settings file", None, ["--settings", "/nonexistent/x.ini"],
                 "settings file"),
                ("refused download address",
                 ini_text(LatestVersion="1.2.0", DownloadAddress="file:///bin/sh"), [],
                 "DownloadAddress"),
                ("unusable database", None, ["--database", "sqlite:/nonexistent/dir/x.db"],
                 "database"),
                ("busy port", None, ["--listen", f"127.0.0.1:{busy_port}"], "in use"),
                ("root unasked", None, ["--run-as-root=0"], "RunAsRoot"),
                ("unknown account", None, ["--user", "no-such-account-here"],
                 "no account named no-such-account-here"),
            ]
            for what, ini, args, word in rows:
                with self.subTest(what=what):
                    server = Server(ini, args=args, wait=False)
                    try:
                        self.assertEqual(server.wait_exit(PATIENCE), 1, server.errors)
                        self.assertIn(word, server.errors)
                        self.assertEqual(server.errors.count("\n"), 1, server.errors)
                    finally:
                        server.stop()


@unittest.skipUnless(os.geteuid() == 0, "starting as root needs root")
class LeavingRootTest(unittest.TestCase):
    """Started as root, the server binds port 80 and then runs as the
    account it was given: no root ids left, no capabilities, and a database
    it created belongs to that account."""

    def test_binds_port_80_then_runs_as_the_account(self):
        import pwd
        nobody = pwd.getpwnam("nobody")
        data = tempfile.mkdtemp(prefix="morvellan-server-nobody-")
        os.chown(data, nobody.pw_uid, nobody.pw_gid)
        database = os.path.join(data, "server.db")
        server = Server(args=["--user", "nobody", "--database", f"sqlite:{database}"],
                        listen="127.0.0.1:80")
        try:
            self.assertEqual(server.port, 80)
            self.assertIn("Running as nobody.\n", server.output)
            status = {}
            with open(f"/proc/{server.proc.pid}/status") as f:
                for line in f:
                    name, _, value = line.partition(":")
                    status[name] = value.split()
            self.assertEqual(status["Uid"], [str(nobody.pw_uid)] * 4)
            self.assertEqual(status["Gid"], [str(nobody.pw_gid)] * 4)
            self.assertNotIn("0", status.get("Groups", []))
            self.assertEqual(int(status["CapEff"][0], 16), 0)
            self.assertEqual(int(status["CapPrm"][0], 16), 0)
            # It serves, and what it wrote is the account's.
            self.assertEqual(server.request("GET", "/version.txt")[0], 200)
            self.assertFalse(server.report(76561197960265729, 76561197960265730))
            self.assertEqual(os.stat(database).st_uid, nobody.pw_uid)
        finally:
            server.stop()
            shutil.rmtree(data, ignore_errors=True)


class VersionFileToolTest(unittest.TestCase):
    """The real tool's update check against the server's /version.txt."""

    def test_the_tool_offers_the_version_the_server_names(self):
        rows = [
            # (settings, the tool's line)
            (ini_text(), "Version is up to date..\n"),
            (ini_text(LatestVersion="1.2.0", DownloadAddress="https://dl.example/M.zip"),
             "New version, 1.2.0, is available\n"),
        ]
        for ini, line in rows:
            with self.subTest(line=line), Server(ini) as server:
                tool_ini = ("[Morvellan]\n" f"HttpPort={free_port()}\n"
                            f"OverrideHost=127.0.0.1:{server.port}\nCheckForUpdates=1\n")
                with Tool(ini=tool_ini) as tool:
                    tool.wait_for("Checking version..\n" + line, timeout=PATIENCE)
                    tool.send("plist")
                    tool.wait_for("##\tCommunity ID", timeout=PATIENCE)


class TwoCopiesOnPostgreSQLTest(unittest.TestCase):
    """Two servers on one throw-away PostgreSQL (scripts/with-postgres): what
    one stores, the other answers."""

    def setUp(self):
        # with-postgres runs a command that prints the database's address
        # and waits for its input to close; closing it stops PostgreSQL.
        self.postgres = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "with-postgres"), "sh", "-c",
             'echo "$MORVELLAN_TEST_POSTGRESQL"; read _'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.postgres.stdout.readline().decode().strip()
        if not line.startswith("postgresql://"):
            self.postgres.kill()
            self.postgres.wait()
            self.fail("no PostgreSQL: " + self.postgres.stderr.read().decode())
        self.url = line

    def tearDown(self):
        self.postgres.stdin.close()
        try:
            self.postgres.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.postgres.kill()
            self.postgres.wait()
        self.postgres.stdout.close()
        self.postgres.stderr.close()

    def test_a_ban_through_one_is_answered_by_the_other(self):
        ini = ini_text(AutoBanReporters=2, **NO_EVIDENCE)
        with Server(ini, args=["--database", self.url]) as one, \
                Server(ini, args=["--database", self.url]) as other:
            reported = 76561198000000500
            self.assertEqual(verdict(one.soap(ADD_ACTION, add_body(11, reported))[2]), "false")
            # The second reporter's report reaches the other copy, which sees
            # the first one's report in the shared database.
            self.assertEqual(verdict(other.soap(ADD_ACTION, add_body(12, reported))[2]), "true")
            # Each copy answers from its own index in memory, which follows
            # the other copy's writes within moments.
            for server in (one, other):
                def answers(server=server):
                    status, _, body = server.soap(GET_ACTION, ban_list_body([reported, 13]))
                    self.assertEqual(status, 200, body)
                    got = statuses(body)
                    return got[reported][0] == "true", got

                got = wait_until(answers, f"the ban answered by the copy on {server.port}")
                self.assertEqual(got[13], ("false", 0))
            # One set-up link for the shared database is enough; both printed
            # one, since neither had an account yet.
            self.assertNotEqual(one.setup_url(), other.setup_url())


if __name__ == "__main__":
    unittest.main()
