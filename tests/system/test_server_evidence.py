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

Made-up rosters from more networks than the server remembers players for
do not keep a real match from banning. Match evidence: one network stores
at most EvidenceBytesPerDay of it a day, the same match sent by several
reporters is stored once, and the names one network gives a player are
marked as its claim and cannot push out the name others saw.

Runs in namespaces of its own (sandbox). Every loop is bounded in count.
"""

import html
import json
import os
import re
import sqlite3
import unittest

import sandbox
from serverrun import PanelClient, Server, ini_text

sandbox.enter()

PASSWORD = "correct horse battery"


def network(n, host=1):
    """An address on the nth network."""
    return f"127.{n}.0.{host}"


def post_evidence(server, source, reporter, reported, players=(), chat=(), kills=()):
    """What a reporter's tool sends after its report; the status."""
    body = json.dumps({"reporter": reporter, "reported": reported, "reporterName": "Reporter",
                       "reportedName": "Reported",
                       "players": [{"name": name, "id": i} for name, i in players],
                       "chat": list(chat), "kills": list(kills), "at": 1}, ensure_ascii=False)
    status, _, _ = server.request("POST", "/evidence", body=body.encode(),
                                  headers={"Content-Type": "application/json"}, source=source)
    return status


def seen_as(page):
    """The "seen as" line of a player's page, unescaped; "" when none."""
    found = re.search(r'<p id="seen-as">(.*?)</p>', page, re.S)
    return html.unescape(re.sub(r"<[^>]+>", "", found.group(1))) if found else ""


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
        # A full reader beside the server's writers, not a read-only open
        # (mode=ro), whose view of the write-ahead log's index once read
        # pages of a transaction still being written in a sanitizer build.
        db = sqlite3.connect(os.path.join(self.server.cwd, "morvellan-server.db"), timeout=30)
        db.execute("PRAGMA query_only=1")
        return db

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

    def stored_evidence_bytes(self, network_text):
        """Bytes of evidence kept for the network's reports: their own
        parts and the match parts they use."""
        with self.database() as db:
            own = db.execute("SELECT COALESCE(SUM(LENGTH(CAST(e.body AS BLOB))), 0) FROM"
                             " report_evidence e JOIN reports r ON r.id = e.report_id"
                             " WHERE r.network = ?", (network_text,)).fetchone()[0]
            shared = db.execute("SELECT COALESCE(SUM(LENGTH(CAST(m.body AS BLOB))), 0) FROM"
                                " evidence_matches m WHERE m.hash IN (SELECT e.match_hash FROM"
                                " report_evidence e JOIN reports r ON r.id = e.report_id"
                                " WHERE r.network = ?)", (network_text,)).fetchone()[0]
        return own + shared

    def test_a_networks_evidence_past_its_bytes_for_the_day_is_not_stored(self):
        sent = 30
        target, *reporters = self.fresh(sent + 1)
        # Two-byte characters at the caps: about 50 KiB a body, each of a
        # match of its own.
        line = "\u00e9" * 256
        statuses = []
        for i, reporter in enumerate(reporters):
            source = network(110, 1 + i)
            self.server.report(reporter, target, source=source)
            statuses.append(post_evidence(self.server, source, reporter, target,
                                          chat=[f"{i:04d}" + line[4:]] + [line] * 49,
                                          kills=[line] * 50))
        kept = statuses.count(201)
        stored = self.stored_evidence_bytes("127.110.0.0/24")
        print(f"\n{sent} bodies of about 50 KiB from one network: {kept} kept, "
              f"{stored} bytes stored", flush=True)
        self.assertGreater(kept, 0)
        self.assertEqual(statuses, [201] * kept + [429] * (sent - kept))
        self.assertLessEqual(stored, 1024 * 1024, "EvidenceBytesPerDay's default")
        # Another network is not refused for it.
        honest = self.fresh()[0]
        self.server.report(honest, target, source=network(111))
        self.assertEqual(post_evidence(self.server, network(111), honest, target,
                                       chat=[line] * 50), 201)

    def test_a_match_reported_by_several_players_is_stored_once(self):
        cheater, *reporters = self.fresh(6)
        self.assertEqual(self.real_match(120, reporters, cheater, 126)[-1], True)
        roster = [(f"Player{i}", r) for i, r in enumerate(reporters)] + [("Cheater", cheater)]
        chat = [f"Cheater: line {i} of the match" for i in range(50)]
        kills = [f"Cheater killed Player{i % 5}" for i in range(50)]
        with self.database() as db:
            before = db.execute("SELECT COUNT(*) FROM evidence_matches").fetchone()[0]
        for i, reporter in enumerate(reporters):
            # Each tool lists the players in an order of its own.
            mine = roster[i:] + roster[:i]
            self.assertEqual(post_evidence(self.server, network(120 + i), reporter, cheater,
                                           players=mine, chat=chat, kills=kills), 201)
        with self.database() as db:
            after = db.execute("SELECT COUNT(*) FROM evidence_matches").fetchone()[0]
            hashes = db.execute("SELECT COUNT(DISTINCT e.match_hash), COUNT(*) FROM"
                                " report_evidence e JOIN reports r ON r.id = e.report_id"
                                " WHERE r.reported = ?", (cheater,)).fetchone()
        self.assertEqual(hashes, (1, 5), "five reports, one match")
        self.assertEqual(after - before, 1)
        page = html.unescape(self.moderator().get(f"/player/{cheater}"))
        self.assertEqual(page.count("Cheater: line 49 of the match"), 5,
                         "each report shows the match whole")

    def test_one_networks_names_for_a_player_are_its_claim_and_push_out_nothing(self):
        cheater, bystander, *reporters = self.fresh(7)
        self.assertEqual(self.real_match(130, reporters, cheater, 136)[-1], True)
        # The first reporter's counted report names the bystander truly.
        self.assertEqual(post_evidence(self.server, network(130), reporters[0], cheater,
                                       players=[("Bystander", bystander),
                                                ("Cheater", cheater)]), 201)
        # One network, with reports of its own that count for nothing,
        # gives him 30 names a body, newer than the true one.
        forger, victim = self.fresh(2)
        for body in range(3):
            source = network(137, 1 + body)
            self.server.report(forger, victim, source=source)
            names = [(f"Forged{body}-{i}", bystander) for i in range(30)]
            self.assertEqual(post_evidence(self.server, source, forger, victim, players=names),
                             201)
        line = seen_as(self.moderator().get(f"/player/{bystander}"))
        print(f"\nseen as, after one network's 90 names: {line}", flush=True)
        shown = [name.strip() for name in line[len("Seen as: "):].split(";")]
        self.assertEqual(shown[0], "Bystander", "the true name first, unmarked")
        forged = shown[1:]
        self.assertTrue(forged, "the claims are shown")
        self.assertLessEqual(len(forged), 4, "one network names a player a few times at most")
        for name in forged:
            self.assertRegex(name, r"^Forged\d-\d+ \(claimed by one network\)$")


class RostersFromManyNetworks(unittest.TestCase):
    """More networks listing made-up players than the server remembers
    players for (TrackedSightings' default, 200,000) in one hour."""

    FLOOD_NETWORKS = 1050

    def test_a_real_match_still_bans_after_the_flood(self):
        with Server(ini_text()) as server:
            first = 76561199000000000
            for n in range(self.FLOOD_NETWORKS):
                source = f"127.{150 + n // 250}.{n % 250}.1"
                base = first + n * 200
                for half in range(2):
                    start = base + half * 100
                    server.ban_list(list(range(start, start + 100)), source=source)
            cheater = 76561198000900000
            reporters = [cheater + 1 + i for i in range(5)]
            server.ban_list([cheater + 10, *reporters, cheater], source=network(146))
            verdicts = [server.report(r, cheater, source=network(140 + i))
                        for i, r in enumerate(reporters)]
            print(f"\nafter {self.FLOOD_NETWORKS} networks' 200 made-up players each, "
                  f"a real match's verdicts: {verdicts}", flush=True)
            self.assertEqual(verdicts, [False, False, False, False, True])
            # The flood filled what the server remembers: the case this is about.
            server.wait_for("more players listed this hour than are remembered")
            with sqlite3.connect(f"file:{os.path.join(server.cwd, 'morvellan-server.db')}"
                                 "?mode=ro", uri=True) as db:
                most = db.execute("SELECT MAX(c) FROM (SELECT COUNT(*) AS c FROM sightings"
                                  " GROUP BY network, hour) AS per").fetchone()[0]
            self.assertLessEqual(most, 200, "each network's players an hour stay bounded")


if __name__ == "__main__":
    unittest.main()
