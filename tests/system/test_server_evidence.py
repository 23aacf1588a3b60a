"""The evidence an automatic ban needs, against the real server: reports
and hosting tools' rosters sent from distinct loopback networks (127.1.0.1,
127.2.0.1, ... are distinct /24s), with the default settings.

What one attacker writes must not ban anyone: made-up reporters on one
network with rosters of their own, or five networks that never shared a
match with the player. A real match does: five players on five networks,
listed with him by the hosting tool of a sixth, report him, and he is banned
at the fifth report. A reporter's id used from another network counts for
nothing; a player a moderator cleared is not banned again by reports alone;
and a flood of reports from one network stores a bounded number of rows.

Runs in namespaces of its own (sandbox). Every loop is bounded in count.
"""

import os
import sqlite3
import unittest

import sandbox
from serverrun import PanelClient, Server, ini_text

sandbox.enter()

PASSWORD = "correct horse battery"


def network(n, host=1):
    """An address on the nth network."""
    return f"127.{n}.0.{host}"


class EvidenceRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(ini_text())
        cls.next_player = 76561198000100000

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def fresh(self, count=1):
        """Player ids no other test uses."""
        first = type(self).next_player
        type(self).next_player += count
        return list(range(first, first + count))

    def moderator(self):
        """The panel, logged in as the first administrator (made once)."""
        if not hasattr(type(self), "panel"):
            panel = PanelClient(self.server)
            panel.first_administrator(self.server.setup_url(), "admin", PASSWORD)
            type(self).panel = panel
        return type(self).panel

    def database(self):
        return sqlite3.connect(
            f"file:{os.path.join(self.server.cwd, 'morvellan-server.db')}?mode=ro", uri=True)

    def counts_of(self, reporter):
        with self.database() as db:
            return [row[0] for row in db.execute(
                "SELECT counts_as FROM reports WHERE reporter = ? ORDER BY id", (reporter,))]

    def real_match(self, first_network, reporters, cheater, host_network):
        """The host's tool lists everyone; each reporter reports from a
        network of his own. Returns the verdicts in order."""
        host_id = self.fresh()[0]
        self.server.ban_list([host_id, *reporters, cheater], source=network(host_network))
        return [self.server.report(r, cheater, source=network(first_network + i))
                for i, r in enumerate(reporters)]

    def test_one_network_with_any_number_of_made_up_reporters_bans_no_one(self):
        target, *reporters = self.fresh(41)
        # Rosters of its own making, from other addresses of the same network.
        for start in range(0, len(reporters), 17):
            self.server.ban_list([target, *reporters[start:start + 17]],
                                 source=network(20, 200 + start % 50))
        verdicts = [self.server.report(r, target, source=network(20, 1 + i % 150))
                    for i, r in enumerate(reporters)]
        self.assertEqual(verdicts, [False] * len(reporters))
        self.assertFalse(self.server.ban_list([target], source=network(21))[target])

    def test_five_networks_without_a_shared_match_ban_no_one(self):
        target, *reporters = self.fresh(6)
        # The host of a sixth network saw the reporters, but never with him.
        self.server.ban_list(reporters, source=network(36))
        verdicts = [self.server.report(r, target, source=network(30 + i))
                    for i, r in enumerate(reporters)]
        self.assertEqual(verdicts, [False] * 5)

    def test_a_real_match_bans_at_the_fifth_report(self):
        cheater, *reporters = self.fresh(6)
        self.assertEqual(self.real_match(40, reporters, cheater, 46),
                         [False, False, False, False, True])

    def test_an_honest_reporters_id_from_another_network_counts_for_nothing(self):
        honest, target, other_target = self.fresh(3)
        self.server.ban_list([honest, target, other_target], source=network(56))
        self.server.report(honest, target, source=network(50))
        # Someone else writes his id, from another network, with a roster
        # of his own that lists him with the other target.
        self.server.ban_list([honest, other_target], source=network(57))
        for host in range(1, 21):
            self.server.report(honest, other_target, source=network(51, host))
        self.server.ban_list([honest, other_target], source=network(56))
        self.server.report(honest, other_target, source=network(50))
        counts = self.counts_of(honest)
        self.assertEqual(counts[0], 0, "his own first report counts")
        self.assertEqual(counts[1:21], [5] * 20, "not known on the other network")
        self.assertEqual(counts[21], 0, "the stranger's reports cost him no rate")

    def test_a_cleared_player_is_not_banned_again_by_reports_alone(self):
        player, *reporters = self.fresh(6)
        self.assertTrue(self.real_match(60, reporters, player, 66)[-1])
        panel = self.moderator()
        page = panel.get(f"/player/{player}")
        self.assertIn("automatic", page)
        lifted = panel.submit(f"/player/{player}", f"/player/{player}/unban",
                              reason="not a cheater")
        self.assertIn("lifted", lifted)

        others = self.fresh(5)
        verdicts = self.real_match(70, others, player, 76)
        self.assertEqual(verdicts, [False] * 5)
        self.assertIn(f'href="/player/{player}"', panel.get("/"),
                      "the new reports still reach the queue")

    def test_a_report_flood_from_one_network_stores_a_bounded_number_of_rows(self):
        sent = 2000
        path = os.path.join(self.server.cwd, "morvellan-server.db")

        def size():
            # What the database holds, not what its write-ahead log has
            # seen pass: the log is copied in and reused.
            with sqlite3.connect(path) as db:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            return os.path.getsize(path)

        before = size()
        first = self.fresh(2 * sent)
        for i in range(sent):
            self.server.report(first[2 * i], first[2 * i + 1], source=network(90, 1 + i % 200))
        with self.database() as db:
            stored = db.execute("SELECT COUNT(*) FROM reports WHERE network = '127.90.0.0/24'")\
                .fetchone()[0]
            counted = db.execute("SELECT SUM(reports) FROM report_overflow"
                                 " WHERE network = '127.90.0.0/24'").fetchone()[0]
        self.assertEqual(stored, 60, "StoredReportsPerHour's default")
        self.assertEqual(counted, sent - 60)
        grown = size() - before
        print(f"\n{sent} reports from one network: {stored} rows, the database grew "
              f"{grown} bytes", flush=True)
        # 60 rows with their index entries and case rows: a few pages.
        self.assertLess(grown, 256 * 1024)
        panel = self.moderator()
        self.assertRegex(panel.get("/"), (r"<td[^>]*>127\.90\.0\.0/24</td><td[^>]*>[^<]+</td>"
                                            r"<td[^>]*>\d+</td>"),
                         "the queue page names the network")


if __name__ == "__main__":
    unittest.main()
