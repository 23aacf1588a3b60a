"""The moderators' clicks against the real morvellan-server process, from
several client addresses on loopback: a lock-out that holds only for the
address the failures came from and ends with its count, an administrator's
unlock, appeals that a stranger cannot take from the banned player and
whose text stays in the panel, and a few clicks whose notices say what
happened (a denial that lifts the automatic ban, the role list, a changed
ban, an import done twice).

Runs in namespaces of its own (sandbox): every 127.x address is this test's
loopback. Log-ins are few (each is an argon2 hash, slow in sanitizer
builds); every wait is bounded; nothing asserts on timing.
"""

import contextlib
import json
import os
import re
import sqlite3
import time
import unittest

import sandbox
from serverrun import ADD_ACTION, NO_EVIDENCE, PanelClient, Server, add_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

ROOT_PASSWORD = "the first admin's password"
MIA_PASSWORD = "mia's own password"
MIA_HOME = "127.0.0.1"
GUESSER = "127.0.0.2"
OTHER_GUESSER = "127.0.0.3"


class ServerClicks(unittest.TestCase):
    """One server for the class: the first administrator "root" and a
    moderator "mia" exist before any test; two failures lock an address."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(ini_text(AutoBanReporters=2, MaxLoginFailures=2, **NO_EVIDENCE))
        try:
            cls.root = PanelClient(cls.server)
            cls.root.first_administrator(cls.server.setup_url(), "root", ROOT_PASSWORD)
            cls.root.submit("/accounts", "/accounts/create", name="mia", password=MIA_PASSWORD,
                            role="moderator")
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_cleanly()

    # ---- helpers ----

    def log_in(self, client, name, password):
        """The status of a log-in: 200 when it led to the case queue."""
        status, page = client.try_submit("/login", "/login", name=name, password=password)
        if status == 200:
            self.assertIn("<h1>Cases</h1>", page)
        return status

    def notice(self, page):
        found = re.search(r'<p class="notice" id="notice">([^<]*)</p>', page)
        self.assertIsNotNone(found, page)
        return found.group(1)

    def api(self, player):
        status, _, body = self.server.request("GET", f"/api/v1/bans?ids={player}")
        self.assertEqual(status, 200, body)
        return json.loads(body)[0]

    def end_locks_now(self):
        """Brings every lock's end to a moment ago in the database: what the
        server sees once LockMinutes have passed, without waiting for them."""
        database = os.path.join(self.server.cwd, "morvellan-server.db")
        with contextlib.closing(sqlite3.connect(database, timeout=SERVER_WAIT)) as db, db:
            ended = int(time.time() * 1000) - 1000
            db.execute("UPDATE login_failures SET locked_until = ? WHERE locked_until > ?",
                       (ended, ended))

    # ---- tests ----

    def test_failures_lock_out_their_own_address_only_and_end_with_the_lock(self):
        guesser = PanelClient(self.server, source=GUESSER)
        for guess in ("guess one", "guess two"):
            self.assertEqual(self.log_in(guesser, "mia", guess), 401)
        self.assertEqual(self.log_in(guesser, "mia", MIA_PASSWORD), 401, "locked there")
        self.assertEqual(self.log_in(PanelClient(self.server, source=MIA_HOME), "mia",
                                     MIA_PASSWORD), 200, "not at her own address")
        self.assertIn("locked out for 1 address until", self.root.get("/accounts"))

        self.end_locks_now()
        # The lock started a fresh count: one wrong guess after it is one of
        # two again, not a new lock.
        self.assertEqual(self.log_in(guesser, "mia", "guess three"), 401)
        self.assertEqual(self.log_in(guesser, "mia", MIA_PASSWORD), 200)

    def test_an_administrator_unlocks_an_account(self):
        guesser = PanelClient(self.server, source=OTHER_GUESSER)
        for guess in ("guess one", "guess two"):
            self.assertEqual(self.log_in(guesser, "root", guess), 401)
        page = self.root.submit("/accounts", "/accounts/unlock")
        self.assertIn("The account is unlocked", self.notice(page))
        self.assertNotIn("locked out for", page)
        self.assertIn("account-unlock", self.root.get("/audit"))
        self.assertEqual(self.log_in(guesser, "root", ROOT_PASSWORD), 200)

    def test_a_strangers_appeal_leaves_the_players_own_and_stays_private(self):
        player = 76561198000000501
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                         reason="", duration="7d")
        stranger = PanelClient(self.server, source=GUESSER, panel=False)
        owner = PanelClient(self.server, source=MIA_HOME, panel=False)
        page = stranger.submit(f"/ban/{player}", "/appeal", text="Ban him for ever, he is bad")
        self.assertIn("Your appeal is received", page)
        self.assertNotIn('id="appeal"', page, "one open appeal per address")
        page = owner.submit(f"/ban/{player}", "/appeal", text="I was on a slow connection")
        self.assertIn("Your appeal is received", page)

        public = owner.get(f"/ban/{player}")
        for text in ("Ban him for ever", "slow connection"):
            self.assertNotIn(text, public)
        self.assertEqual(public.count("<td data-label=\"State\">open"), 2, public)
        queue = self.root.get("/appeals")
        for text in ("Ban him for ever, he is bad", "I was on a slow connection"):
            self.assertIn(text, queue)

    def test_a_denial_lifts_the_automatic_ban_and_says_so(self):
        player = 76561198000000601
        for reporter in (76561198000000011, 76561198000000012):
            status, _, body = self.server.soap(ADD_ACTION, add_body(reporter, player))
            self.assertEqual(status, 200, body)
        self.assertTrue(self.api(player)["banned"])
        page = self.root.submit(f"/player/{player}", f"/player/{player}/deny")
        self.assertEqual(self.notice(page),
                         "The reports are denied, and the automatic ban they placed is lifted.")
        self.assertFalse(self.api(player)["banned"])

    def test_a_moderator_changes_an_active_ban(self):
        player = 76561198000000701
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Griefing",
                         reason="", duration="1d")
        self.assertIsInstance(self.api(player)["expires"], int)
        page = self.root.submit(f"/player/{player}", f"/player/{player}/change", preset="keep",
                                reason="", duration="permanent")
        self.assertEqual(self.notice(page), "The ban is changed.")
        self.assertIsNone(self.api(player)["expires"])
        self.assertTrue(self.api(player)["banned"])

    def test_the_role_list_shows_each_accounts_role(self):
        page = self.root.get("/accounts")
        for name, role in (("root", "administrator"), ("mia", "moderator")):
            row = re.search(r'<td class="name" data-label="Name">' + name + r'</td>.*?</tr>', page, re.S).group(0)
            self.assertIn(f'<option value="{role}" selected>', row)
            self.assertEqual(row.count(" selected>"), 1, row)

    def test_an_export_imported_again_changes_nothing(self):
        player = 76561198000000801
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                         reason="", duration="30d")
        exported = self.root.get("/export?format=json")
        count = len(json.loads(exported))
        page = self.root.submit("/import", "/import", data=exported)
        self.assertIn(f"0 added, {count} already present.", self.notice(page))


if __name__ == "__main__":
    unittest.main()
