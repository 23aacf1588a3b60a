"""The community server keeps answering the tools while slow work piles up.

Ten client addresses try wrong panel passwords (each an argon2id hash) at
a pace within the log-in limit, and a few visitors page through the public
ban list as fast as they are answered, for a bounded time. Meanwhile an
honest hosting tool's GetBanList must keep being answered, each within a
generous bound; its median and slowest are printed, not asserted. Log-in
attempts are refused (401) or told the server is busy (503); nothing else.
Afterwards the real administrator still logs in.

Then the work queues' sharing: sixteen addresses, each of its own /24,
flood AddInfraction while an honest reporter of another /24 and a visitor
of the public pages must get their answers, not 503; and a flood of wrong
passwords from many /64s of one /48 behind the TLS proxy (TrustProxy)
while the owner's right password, from another network, must still log
him in every time. Each flood runs for a bounded time.

Runs in namespaces of its own (sandbox) on loopback; each 127.x address is
a distinct client to the server's per-address limits.
"""

import html
import http.client
import random
import re
import statistics
import sys
import threading
import time
import unittest
import urllib.parse

import sandbox
from serverrun import ADD_ACTION, NO_EVIDENCE, SOAP_PATH, PanelClient, Server, add_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

ADMIN = "boss"
PASSWORD = "correct horse battery"
BANNED = 60
# How long the load runs; every loop below ends by itself after it.
LOAD_SECONDS = 15.0
# Well under the panel's 20 log-ins per address a minute over LOAD_SECONDS.
LOGIN_EVERY = 1.5
ATTACKERS = [f"127.0.1.{i}" for i in range(1, 11)]
VISITORS = [f"127.0.2.{i}" for i in range(1, 5)]
HONEST = "127.0.3.1"
ADMIN_FROM = "127.0.4.1"
# An honest answer slower than this is a failure: only a blocked I/O
# thread ever takes so long.
ANSWER_WITHIN = 5.0
NEXT_LINK = re.compile(r'href="(/bans\?q=[0-9]*&amp;after=[^"]+)">Next<')


class ServerUnderSlowWork(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The visitors read as fast as they are answered: the page rate per
        # address is lifted so that every page is work for the workers.
        cls.server = Server(ini_text(AutoBanReporters=1, SourceReportsPerHour=100000,
                                     StoredReportsPerHour=100000, PageRequestsPerMinute=1000000,
                                     **NO_EVIDENCE))
        try:
            admin = PanelClient(cls.server, source=ADMIN_FROM)
            admin.first_administrator(cls.server.setup_url(), ADMIN, PASSWORD)
            # Each report from a new reporter bans its player at once.
            for i in range(BANNED):
                if not cls.server.report(1000 + i, 5000 + i):
                    raise AssertionError(f"report {i} did not ban")
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_ban_lists_are_answered_while_logins_and_pages_wait_for_workers(self):
        end = time.monotonic() + LOAD_SECONDS
        lock = threading.Lock()
        login_statuses = {}
        page_statuses = {}
        failures = []

        def count(table, status):
            with lock:
                table[status] = table.get(status, 0) + 1

        def attacker(address):
            client = PanelClient(self.server, source=address)
            while time.monotonic() < end:
                started = time.monotonic()
                try:
                    status, _ = client.try_submit("/login", "/login", name=ADMIN,
                                                  password="not the password")
                    count(login_statuses, status)
                except Exception as e:  # noqa: BLE001 - reported below
                    with lock:
                        failures.append(f"log-in from {address}: {e!r}")
                    return
                time.sleep(max(0.0, LOGIN_EVERY - (time.monotonic() - started)))

        def visitor(address):
            # Reads the list as a visitor does: its "Next" link to the end,
            # then from the start again.
            path = "/bans"
            while time.monotonic() < end:
                try:
                    status, _, body = self.server.request("GET", path, source=address)
                    count(page_statuses, status)
                except Exception as e:  # noqa: BLE001 - reported below
                    with lock:
                        failures.append(f"page from {address}: {e!r}")
                    return
                following = NEXT_LINK.search(body.decode(errors="replace"))
                path = html.unescape(following.group(1)) if status == 200 and following else "/bans"

        threads = [threading.Thread(target=attacker, args=(a,)) for a in ATTACKERS]
        threads += [threading.Thread(target=visitor, args=(a,)) for a in VISITORS]
        for thread in threads:
            thread.start()

        took = []
        try:
            while time.monotonic() < end:
                started = time.monotonic()
                answers = self.server.ban_list([5000, 5001, 9999], source=HONEST)
                took.append(time.monotonic() - started)
                self.assertEqual(answers, {5000: True, 5001: True, 9999: False})
                self.assertLess(took[-1], ANSWER_WITHIN)
                time.sleep(0.05)
        finally:
            for thread in threads:
                thread.join(LOAD_SECONDS + 120)

        print(f"GetBanList under load: {len(took)} answers, median "
              f"{statistics.median(took) * 1000:.1f} ms, slowest {max(took) * 1000:.1f} ms; "
              f"log-ins {login_statuses}, pages {page_statuses}", file=sys.stderr)
        self.assertEqual(failures, [])
        self.assertTrue(all(not t.is_alive() for t in threads))
        # Every attempt was judged or refused as busy; none hit the rate.
        self.assertTrue(login_statuses)
        self.assertLessEqual(set(login_statuses), {401, 503})
        self.assertTrue(page_statuses)
        self.assertLessEqual(set(page_statuses), {200, 503})
        self.assertIn(200, page_statuses)
        self.assertNotIn("A page failed", self.server.output)

        # The owner, from an address of his own, is not locked out.
        admin = PanelClient(self.server, source=ADMIN_FROM)
        status, page = admin.try_submit("/login", "/login", name=ADMIN, password=PASSWORD)
        self.assertEqual(status, 200, page)
        self.assertIn(ADMIN, page)



# ---- the work queues' sharing --------------------------------------------

FLOOD_SECONDS = 10.0
# Few workers and a short queue, so that the flood's connections always
# outnumber what the workers take and the queue stays full.
SHARED_WORKERS = 2
SHARED_QUEUE = 64
FLOODERS = [f"127.10.{n}.1" for n in range(16)]  # sixteen /24s
CONNECTIONS_PER_FLOODER = 8
HONEST_REPORTER = "127.20.0.1"
PAGE_VISITOR = "127.21.0.1"


class Tally:
    """Answers by status, from many threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.statuses = {}
        self.failures = []

    def count(self, status):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def fail(self, what):
        with self.lock:
            self.failures.append(what)

    def get(self, status):
        with self.lock:
            return self.statuses.get(status, 0)


def keep_asking(connect, ask, end, tally):
    """Asks on one kept-alive connection until `end`, counting statuses; a
    connection the server closes is opened again."""
    connection = None
    while time.monotonic() < end:
        try:
            if connection is None:
                connection = connect()
            method, path, body, headers = ask()
            connection.request(method, path, body=body, headers=headers)
            reply = connection.getresponse()
            reply.read()
            tally.count(reply.status)
            if reply.getheader("connection", "").lower() == "close":
                connection.close()
                connection = None
        except (OSError, http.client.HTTPException) as e:
            tally.fail(repr(e))
            if connection is not None:
                connection.close()
            connection = None
    if connection is not None:
        connection.close()


def run_bounded(threads):
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(FLOOD_SECONDS + SERVER_WAIT)
    return all(not t.is_alive() for t in threads)


class ReportFloodFromManyNetworks(unittest.TestCase):
    def test_an_honest_reporter_and_a_visitor_are_answered_while_sixteen_networks_flood(self):
        with Server(ini_text(Workers=SHARED_WORKERS, WorkQueue=SHARED_QUEUE,
                             SourceReportsPerHour=100000, StoredReportsPerHour=100000,
                             ReporterReportsPerHour=100000, PageRequestsPerMinute=100000,
                             **NO_EVIDENCE)) as server:
            end = time.monotonic() + FLOOD_SECONDS
            flood, honest, pages = Tally(), Tally(), Tally()
            ids = iter(range(10 ** 6, 10 ** 7))
            ids_lock = threading.Lock()

            def report():
                with ids_lock:
                    reporter, reported = next(ids), next(ids)
                return ("POST", SOAP_PATH, add_body(reporter, reported).encode(),
                        {"Content-Type": "text/xml; charset=utf-8",
                         "SOAPAction": f'"{ADD_ACTION}"'})

            def connect_from(address):
                return lambda: http.client.HTTPConnection(
                    server.host, server.port, timeout=SERVER_WAIT, source_address=(address, 0))

            threads = [threading.Thread(target=keep_asking,
                                        args=(connect_from(a), report, end, flood))
                       for a in FLOODERS for _ in range(CONNECTIONS_PER_FLOODER)]
            threads.append(threading.Thread(target=keep_asking,
                                            args=(connect_from(HONEST_REPORTER), report, end,
                                                  honest)))
            threads.append(threading.Thread(
                target=keep_asking,
                args=(connect_from(PAGE_VISITOR), lambda: ("GET", "/bans", None, {}), end,
                      pages)))
            self.assertTrue(run_bounded(threads))

        print(f"report flood: flood {flood.statuses}, honest reporter {honest.statuses}, "
              f"visitor {pages.statuses}", file=sys.stderr)
        self.assertEqual(honest.failures + pages.failures, [])
        # The flood really filled the queue ...
        self.assertGreater(flood.get(503), 0)
        # ... and neither the honest reporter nor the visitor was refused.
        self.assertGreater(honest.get(200), 0)
        self.assertEqual(honest.statuses, {200: honest.get(200)})
        self.assertGreater(pages.get(200), 0)
        self.assertEqual(pages.statuses, {200: pages.get(200)})


PROXY = "127.0.0.1"
LOGIN_WORKERS = 8
LOGIN_FLOODERS = 32
FLOOD_48 = "2001:db8:1"
OWNER_FORWARDED = "2001:db8:77::5"
OWNER_SETUP_FROM = "127.0.5.1"
OWNER_EVERY = 0.5
FORM_TOKEN = re.compile(r'name="csrf" value="([0-9a-f]+)"')


class LoginForm:
    """The log-in form's token and its cookie, fetched once through the
    proxy for `forwarded`, for posting log-ins by hand."""

    def __init__(self, server, forwarded):
        status, headers, body = server.request("GET", "/login", panel=True, source=PROXY,
                                               headers={"X-Forwarded-For": forwarded})
        if status != 200:
            raise AssertionError(f"/login answered {status}")
        self.cookie = headers["set-cookie"].split(";", 1)[0]
        self.token = FORM_TOKEN.search(body.decode()).group(1)

    def post(self, forwarded, name, password):
        body = urllib.parse.urlencode({"csrf": self.token, "name": name,
                                       "password": password}).encode()
        return ("POST", "/login", body,
                {"Content-Type": "application/x-www-form-urlencoded", "Cookie": self.cookie,
                 "X-Forwarded-For": forwarded})


class LoginFloodFromOne48BehindTheProxy(unittest.TestCase):
    def test_the_owner_logs_in_while_one_48_floods_wrong_passwords(self):
        with Server(ini_text(Workers=LOGIN_WORKERS, TrustProxy=PROXY)) as server:
            PanelClient(server, source=OWNER_SETUP_FROM).first_administrator(
                server.setup_url(), ADMIN, PASSWORD)
            end = time.monotonic() + FLOOD_SECONDS
            flood, owner = Tally(), Tally()

            def connect():
                return http.client.HTTPConnection(server.host, server.panel_port,
                                                  timeout=SERVER_WAIT, source_address=(PROXY, 0))

            def flooder():
                form = LoginForm(server, f"{FLOOD_48}:1::1")
                rng = random.Random()

                def guess():
                    # Every guess from a /64 of its own in the one /48.
                    return form.post(f"{FLOOD_48}:{rng.randrange(65536):x}::1", ADMIN,
                                     "not the password")
                keep_asking(connect, guess, end, flood)

            def owner_logs_in():
                while time.monotonic() < end:
                    started = time.monotonic()
                    try:
                        form = LoginForm(server, OWNER_FORWARDED)
                        method, path, body, headers = form.post(OWNER_FORWARDED, ADMIN,
                                                                PASSWORD)
                        status, headers, _ = server.request(method, path, body=body,
                                                            headers=headers, panel=True,
                                                            source=PROXY)
                        signed_in = status == 303 and "mvsession=" in headers.get("set-cookie", "")
                        owner.count("signed in" if signed_in else status)
                    except (OSError, http.client.HTTPException, AssertionError) as e:
                        owner.fail(repr(e))
                    time.sleep(max(0.0, OWNER_EVERY - (time.monotonic() - started)))

            threads = [threading.Thread(target=flooder) for _ in range(LOGIN_FLOODERS)]
            threads.append(threading.Thread(target=owner_logs_in))
            self.assertTrue(run_bounded(threads))

        print(f"log-in flood: flood {flood.statuses}, owner {owner.statuses}", file=sys.stderr)
        self.assertEqual(owner.failures, [])
        # The flood outran the hash slots ...
        self.assertGreater(flood.get(503), 0)
        self.assertLessEqual(set(flood.statuses), {401, 429, 503})
        # ... and every one of the owner's log-ins went through.
        self.assertGreater(owner.get("signed in"), 0)
        self.assertEqual(owner.statuses, {"signed in": owner.get("signed in")})


if __name__ == "__main__":
    unittest.main()
