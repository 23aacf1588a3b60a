"""Appeals that strangers cannot crowd out, and metrics that only the
operator's scraper reads, against the real morvellan-server process.

Strangers are loopback addresses on networks of their own (127.A.0.1 is a
/24 each); the clients behind the TLS proxy are /64s of one IPv6 /48, sent
from the TrustProxy address with X-Forwarded-For naming them, as nginx
does. A client that is not on this machine is an address on this test's
own loopback device outside 127/8. Runs in namespaces of its own
(sandbox); every count is bounded and nothing asserts on timing.
"""

import contextlib
import http.client
import os
import re
import sqlite3
import subprocess
import unittest

import sandbox
from serverrun import NO_EVIDENCE, PanelClient, Server, ini_text
from waits import SERVER_WAIT

sandbox.enter()

PROXY = "127.0.0.9"
TOKEN = "scrape-k3y.for~the/scraper=="
OUTSIDER = "192.0.2.77"  # on this namespace's loopback device, yet not a loopback address
RECEIVED = "Your appeal is received"
STRANGER_NETWORKS = 12  # more than the ten open appeals a ban once took in all
NETWORK_SHARE = 10  # open appeals one network may hold over every ban
PER_NETWORK_AND_BAN = 3


def stranger(n):
    return f"127.{10 + n}.0.1"


class AppealsAndMetrics(unittest.TestCase):
    """One server for the class, behind a proxy at PROXY, with a metrics
    token; the administrator "root" places the bans."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "addr", "add", f"{OUTSIDER}/32", "dev", "lo"], check=True)
        cls.server = Server(ini_text(TrustProxy=PROXY, MetricsToken=TOKEN, **NO_EVIDENCE),
                            panel_listen="0.0.0.0:0")
        try:
            cls.root = PanelClient(cls.server)
            # The panel listens on every address, so its set-up link names none.
            setup = cls.server.setup_url().replace("0.0.0.0", cls.server.host, 1)
            cls.root.first_administrator(setup, "root", "the admin's password")
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop_cleanly()

    # ---- helpers ----

    def ban(self, player):
        self.root.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                         reason="", duration="7d")

    def visitor(self, source=None, forwarded_for=None):
        """A visitor of the public pages from `source`, or behind the proxy
        as the client `forwarded_for`."""
        if forwarded_for is None:
            return PanelClient(self.server, source=source, panel=False)
        client = PanelClient(self.server, source=PROXY, panel=False)
        client.opener.addheaders.append(("X-Forwarded-For", forwarded_for))
        return client

    def appeal(self, client, player, text):
        """(status, page) of an appeal sent with the ban page's form."""
        return client.try_submit(f"/ban/{player}", "/appeal", text=text)

    def stored(self, sql, *args):
        database = os.path.join(self.server.cwd, "morvellan-server.db")
        with contextlib.closing(sqlite3.connect(database, timeout=SERVER_WAIT)) as db:
            return db.execute(sql, args).fetchone()[0]

    def figures_shown(self, player):
        """What the moderators' list says of the open appeals on the
        player's ban (the same on each of its appeals)."""
        queue = self.root.get("/appeals")
        found = set(re.findall(rf'<a href="/player/{player}">.*?'
                               r'<span class="appeal-figures">([^<]*)</span>', queue))
        self.assertEqual(len(found), 1, queue)
        return found.pop()

    def scrape(self, source="127.0.0.1", forwarded_for=None, token=None):
        """(status, body) of a GET /metrics on the panel's listener from
        `source`: OUTSIDER connects to its own address, any other source
        to 127.0.0.1."""
        headers = {}
        if forwarded_for is not None:
            headers["X-Forwarded-For"] = forwarded_for
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        host = OUTSIDER if source == OUTSIDER else "127.0.0.1"
        connection = http.client.HTTPConnection(host, self.server.panel_port,
                                                timeout=SERVER_WAIT, source_address=(source, 0))
        try:
            connection.request("GET", "/metrics", headers=headers)
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            connection.close()

    # ---- tests ----

    def test_strangers_appeals_never_keep_the_players_own_out(self):
        player = 76561198000000701
        self.ban(player)
        for n in range(STRANGER_NETWORKS):
            status, page = self.appeal(self.visitor(stranger(n)), player, f"Ban him, {n}")
            self.assertEqual(status, 200, page)
            self.assertIn(RECEIVED, page)
        status, page = self.appeal(self.visitor("127.1.0.1"), player,
                                   "It was my brother on my account")
        self.assertEqual(status, 200, page)
        self.assertIn(RECEIVED, page, "the banned player's own appeal")
        self.assertEqual(self.stored("SELECT COUNT(*) FROM appeals WHERE player = ? AND"
                                     " source = '127.1.0.1' AND answered_at IS NULL", player), 1)

        # One /48 behind the proxy: a few of its /64s, then its share of
        # this ban is taken.
        statuses = []
        for n in range(PER_NETWORK_AND_BAN + 2):
            status, page = self.appeal(self.visitor(forwarded_for=f"2001:db8:77:{n}::1"),
                                       player, f"me too, {n}")
            statuses.append(status)
        self.assertEqual(statuses, [200] * PER_NETWORK_AND_BAN + [409] * 2)
        self.assertIn("Your network has as many open appeals on this ban", page)
        appeals = STRANGER_NETWORKS + 1 + PER_NETWORK_AND_BAN
        self.assertEqual(self.figures_shown(player),
                         f"{appeals} appeals from {STRANGER_NETWORKS + 2} networks")

    def test_one_slash48_behind_the_proxy_holds_its_networks_share_and_no_more(self):
        players = [76561198000000800 + n for n in range(NETWORK_SHARE + 2)]
        for player in players:
            self.ban(player)
        statuses = []
        # Two /64s a ban, each its own address for the rates: only the
        # network's share stops them.
        for n in range(2 * len(players)):
            client = self.visitor(forwarded_for=f"2001:db8:48:{n:x}::1")
            status, page = self.appeal(client, players[n % len(players)], "not me")
            statuses.append(status)
        self.assertIn("Your network has as many open appeals as it may have", page)
        self.assertEqual(statuses.count(200), NETWORK_SHARE, statuses)
        self.assertEqual(statuses.count(409), 2 * len(players) - NETWORK_SHARE, statuses)
        self.assertEqual(self.stored("SELECT COUNT(*) FROM appeals WHERE network = ?",
                                     "2001:db8:48::/48"), NETWORK_SHARE)
        # Its neighbour /48 and an IPv4 player keep theirs.
        for client in (self.visitor(forwarded_for="2001:db8:49::1"),
                       self.visitor(forwarded_for="203.0.113.5")):
            status, page = self.appeal(client, players[0], "my own appeal")
            self.assertEqual(status, 200, page)
            self.assertIn(RECEIVED, page)

    def test_metrics_answer_this_machine_and_the_token_only(self):
        rows = [
            # (what, keyword arguments of scrape, status)
            ("loopback, no token", {}, 200),
            ("another loopback address", {"source": "127.3.0.1"}, 200),
            ("forwarded for a stranger", {"source": PROXY, "forwarded_for": "198.51.100.7"},
             404),
            ("forwarded, naming loopback", {"source": PROXY, "forwarded_for": "127.0.0.1"}, 404),
            ("from the proxy naming no one", {"source": PROXY}, 404),
            ("forwarded with the token",
             {"source": PROXY, "forwarded_for": "198.51.100.7", "token": TOKEN}, 200),
            ("forwarded with a wrong token",
             {"source": PROXY, "forwarded_for": "198.51.100.7", "token": TOKEN + "x"}, 404),
            ("not this machine", {"source": OUTSIDER}, 404),
            ("not this machine, a prefix of the token",
             {"source": OUTSIDER, "token": TOKEN[:10]}, 404),
            ("not this machine, the token", {"source": OUTSIDER, "token": TOKEN}, 200),
        ]
        for what, how, expected in rows:
            with self.subTest(what):
                status, body = self.scrape(**how)
                self.assertEqual(status, expected, body[:200])
                self.assertEqual(b"morvellan_reports_total" in body, expected == 200)
        self.assertNotIn(TOKEN, self.server.output + self.server.errors, "the token is a secret")

if __name__ == "__main__":
    unittest.main()
