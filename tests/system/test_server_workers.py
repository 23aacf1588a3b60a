"""The community server keeps answering the tools while slow work piles up.

Ten client addresses try wrong panel passwords (each an argon2id hash) at
a pace within the log-in limit, and a few visitors page through the public
ban list as fast as they are answered, for a bounded time. Meanwhile an
honest hosting tool's GetBanList must keep being answered, each within a
generous bound; its median and slowest are printed, not asserted. Log-in
attempts are refused (401) or told the server is busy (503); nothing else.
Afterwards the real administrator still logs in.

Runs in namespaces of its own (sandbox) on loopback; each 127.x address is
a distinct client to the server's per-address limits.
"""

import html
import re
import statistics
import sys
import threading
import time
import unittest

import sandbox
from serverrun import NO_EVIDENCE, PanelClient, Server, ini_text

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


if __name__ == "__main__":
    unittest.main()
