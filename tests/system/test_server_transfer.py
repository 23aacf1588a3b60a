"""A whole community carried between databases by `morvellan-server
transfer`, and `morvellan-server backup` while reports arrive.

One SQLite database is filled through the server's own doors (reports over
SOAP from several loopback networks, a hosting tool's ban list, the panel's
forms, the public appeal form) until every table holds rows; it then goes
to a throw-away PostgreSQL and from there into a new SQLite file, and every
table is compared row by row with the first. A server on the transferred
database answers as the original did.

Runs in namespaces of its own (sandbox). Every loop is bounded in count.
"""

import json
import os
import re
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import sandbox
from serverrun import NO_EVIDENCE, SERVER, PanelClient, Server, debian_module, ini_text
from waits import PATIENCE

sandbox.enter()

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "a long enough password"
MIA_PASSWORD = "another long password"

HOST = 76561198000200001
REPORTERS = [76561198000200011, 76561198000200012, 76561198000200013]
CHEATER = 76561198000200020  # banned by reports, his case confirmed
CLEARED = 76561198000200021  # reported, his case denied
APPEALED = 76561198000200022  # banned by hand, appeal answered with a lift
LIFTED = 76561198000200023  # banned and lifted by hand
STILL_BANNED = 76561198000200024  # banned by hand, with a note
# Log-in sessions and half-done log-ins, and the log each server rebuilds
# its ban index from.
NOT_CARRIED = ("sessions", "pending_logins", "index_changes")
FLOODED = 76561198000200025  # reports past the storage cap


def network(n, host=1):
    """An address on the nth network (127.n.0.0/24 are distinct)."""
    return f"127.{n}.0.{host}"


def tables_of(db):
    return sorted(r[0] for r in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))


def columns_of(db, table):
    return [r[1] for r in db.execute(f"PRAGMA table_info({table})")]


def rows_of(db, table):
    """Every row as a dict, in a stable order."""
    names = columns_of(db, table)
    rows = [dict(zip(names, r)) for r in db.execute(f"SELECT * FROM {table}")]
    return sorted(rows, key=lambda r: json.dumps(r, sort_keys=True))


def read_only(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True)


def run_server_command(*args, cwd=None):
    """morvellan-server with arguments; (exit code, stdout, stderr)."""
    done = subprocess.run([SERVER, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=PATIENCE)
    return done.returncode, done.stdout, done.stderr


class ThrowAwayPostgreSQL:
    """scripts/with-postgres around a command that prints the database's
    address and waits for its input to close; closing it stops PostgreSQL."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [os.path.join(ROOT, "scripts", "with-postgres"), "sh", "-c",
             'echo "$MORVELLAN_TEST_POSTGRESQL"; read _'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.url = self.proc.stdout.readline().decode().strip()
        if not self.url.startswith("postgresql://"):
            self.stop()
            raise AssertionError("no PostgreSQL: " + self.proc.stderr.read().decode())

    def schema_url(self, schema):
        """The address of a schema of its own, created here."""
        self.psql(f"CREATE SCHEMA {schema}")
        return self.url + ("&" if "?" in self.url else "?") + f"options=-csearch_path%3D{schema}"

    def psql(self, sql, url=None):
        done = subprocess.run(["psql", url or self.url, "-v", "ON_ERROR_STOP=1", "-At", "-c", sql],
                              capture_output=True, text=True, timeout=PATIENCE, check=True)
        return done.stdout

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class TransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="morvellan-transfer-")
        cls.original = os.path.join(cls.dir.name, "original")
        os.mkdir(cls.original)
        cls.postgres = ThrowAwayPostgreSQL()
        try:
            cls.fill()
        except BaseException:
            cls.postgres.stop()
            cls.dir.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.postgres.stop()
        cls.dir.cleanup()

    @classmethod
    def fill(cls):
        # Three reporters ban; a storage cap of four reports per network
        # and hour lets one network's flood overflow.
        ini = ini_text(AutoBanReporters=3, StoredReportsPerHour=4)
        with Server(ini, cwd=cls.original) as server:
            # The host's tool lists everyone in one match, so the reports
            # from three other networks count and ban.
            server.ban_list([HOST, *REPORTERS, CHEATER, CLEARED], source=network(10))
            verdicts = [server.report(r, CHEATER, source=network(11 + i))
                        for i, r in enumerate(REPORTERS)]
            assert verdicts == [False, False, True], verdicts
            # What the first reporter's tool saw of that match.
            evidence = {"reporter": REPORTERS[0], "reported": CHEATER,
                        "reporterName": "Reporter", "reportedName": "Cheater",
                        "players": [{"id": CHEATER, "name": "Cheater"}],
                        "chat": ["Cheater: gg"], "kills": ["Cheater killed Reporter"],
                        "at": int(time.time() * 1000)}
            status, _, body = server.request("POST", "/evidence", json.dumps(evidence).encode(),
                                             {"Content-Type": "application/json"},
                                             source=network(11))
            assert status in (200, 201, 204), (status, body)
            for i, r in enumerate(REPORTERS[:2]):
                server.report(r, CLEARED, source=network(11 + i))
            for i in range(6):
                server.report(76561198000200100 + i, FLOODED, source=network(20, 1 + i))

            panel = PanelClient(server)
            panel.first_administrator(server.setup_url(), "root", PASSWORD)
            status, _ = PanelClient(server, source=network(30)).try_submit(
                "/login", "/login", name="root", password="not the password")
            assert status != 200, status
            panel.submit("/accounts", "/accounts/create", name="mia", password=MIA_PASSWORD,
                         role="moderator")
            # A webhook nobody listens at: its deliveries fail, and it is
            # carried all the same.
            panel.submit("/webhooks", "/webhooks/add", url="http://127.0.0.1:9/hook", ban="1")
            # Mia's second factor, with its recovery codes; a log-in of hers
            # halfway (password, no code yet); the requirement's option.
            mia = PanelClient(server)
            mia.submit("/login", "/login", name="mia", password=MIA_PASSWORD)
            enrolment = mia.get("/two-factor")
            secret = re.search(r'<code id="secret">([^<]+)</code>', enrolment)
            mia.submit_from(enrolment, "/two-factor/enable",
                       code=debian_module("pyotp").TOTP(secret.group(1).replace(" ", "")).now())
            PanelClient(server, source=network(31)).submit("/login", "/login", name="mia",
                                                           password=MIA_PASSWORD)
            # A wrong code after her password: the account's count of them.
            totp = debian_module("pyotp").TOTP(secret.group(1).replace(" ", ""))
            near = {totp.at(time.time() + 30 * step) for step in (-1, 0, 1)}
            wrong = next(f"{c:06d}" for c in range(1000000) if f"{c:06d}" not in near)
            guesser = PanelClient(server, source=network(32))
            guesser.submit("/login", "/login", name="mia", password=MIA_PASSWORD)
            status, _ = guesser.try_submit("/login/code", "/login/code", code=wrong)
            assert status != 200, status
            panel.submit("/accounts", "/accounts/require-two-factor", required="0")
            panel.submit(f"/player/{CHEATER}", f"/player/{CHEATER}/confirm")
            panel.submit(f"/player/{CLEARED}", f"/player/{CLEARED}/deny")
            for player in (APPEALED, LIFTED, STILL_BANNED):
                panel.submit(f"/player/{player}", f"/player/{player}/ban", preset="Cheating",
                             reason="", duration="30d")
            panel.submit(f"/player/{LIFTED}", f"/player/{LIFTED}/unban", reason="a mistake")
            panel.submit(f"/player/{STILL_BANNED}", f"/player/{STILL_BANNED}/note",
                         text="Seen again with the same name.")
            visitor = PanelClient(server, source=network(40), panel=False)
            page = visitor.submit(f"/ban/{APPEALED}", "/appeal", text="It was my brother")
            assert "Your appeal is received" in page, page
            queue = panel.get("/appeals")
            appeal_id = queue.split('action="/appeals/')[1].split("/")[0]
            panel.submit("/appeals", f"/appeals/{appeal_id}/answer", answer="Fine, lifted.",
                         lift="1")
            cls.answers = server.ban_list([CHEATER, CLEARED, APPEALED, LIFTED, STILL_BANNED])
            code = server.stop()
            assert code == 0, server.errors
        cls.database = os.path.join(cls.original, "morvellan-server.db")

    def transfer(self, source, target):
        return run_server_command("transfer", "--from", source, "--to", target)

    def test_every_table_goes_through_postgresql_and_back_unchanged(self):
        with read_only(self.database) as db:
            tables = tables_of(db)
            for table in tables:
                with self.subTest(table=table):
                    self.assertGreater(len(rows_of(db, table)), 0, "the fill left it empty")
        self.assertEqual(self.answers, {CHEATER: True, CLEARED: False, APPEALED: False,
                                        LIFTED: False, STILL_BANNED: True})

        middle = self.postgres.schema_url("carried")
        code, out, err = self.transfer(f"sqlite:{self.database}", middle)
        self.assertEqual((code, err), (0, ""), out)
        with read_only(self.database) as db:
            for table in tables:
                if table == "schema_version" or table in NOT_CARRIED:
                    continue
                with self.subTest(table=table):
                    self.assertIn(f"{table}: {len(rows_of(db, table))} row", out)
        for table in NOT_CARRIED:
            self.assertIn(f"{table}: not copied", out)

        last = os.path.join(self.dir.name, "last.db")
        code, out, err = self.transfer(middle, f"sqlite:{last}")
        self.assertEqual((code, err), (0, ""), out)

        with read_only(self.database) as first, read_only(last) as copy:
            self.assertEqual(tables_of(copy), tables)
            for table in tables:
                with self.subTest(table=table):
                    expected = [] if table in NOT_CARRIED else rows_of(first, table)
                    self.assertEqual(rows_of(copy, table), expected)
                    if table == "schema_version":
                        continue
                    # The middle one, as PostgreSQL itself shows it.
                    shown = self.postgres.psql(f"SELECT row_to_json(t) FROM {table} t",
                                               url=middle)
                    middle_rows = sorted((json.loads(line) for line in shown.splitlines()),
                                         key=lambda r: json.dumps(r, sort_keys=True))
                    self.assertEqual(middle_rows, expected)

        # A server on each copy answers as the original did, and the
        # administrator logs in (his session stayed behind).
        for database in (middle, f"sqlite:{last}"):
            with self.subTest(database=database), \
                    Server(ini_text(**NO_EVIDENCE), args=["--database", database]) as server:
                self.assertEqual(server.ban_list(list(self.answers)), self.answers)
                panel = PanelClient(server)
                page = panel.submit("/login", "/login", name="root", password=PASSWORD)
                self.assertIn("/logout", page)
                # New rows get ids past the copied ones.
                panel.submit(f"/player/{CLEARED}", f"/player/{CLEARED}/note", text="After.")

    def test_a_target_with_rows_is_refused_and_left_as_it_was(self):
        target = self.postgres.schema_url("occupied")
        code, _, err = self.transfer(f"sqlite:{self.database}", target)
        self.assertEqual((code, err), (0, ""))
        before = self.postgres.psql("SELECT COUNT(*) FROM bans", url=target)
        code, out, err = self.transfer(f"sqlite:{self.database}", target)
        self.assertEqual(code, 1, out)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("the target is not empty", err)
        self.assertIn("accounts holds 2 rows", err)
        self.assertEqual(self.postgres.psql("SELECT COUNT(*) FROM bans", url=target), before)

        # A table the transfer does not know stops it, named.
        stray = os.path.join(self.dir.name, "stray.db")
        code, _, _ = self.transfer(f"sqlite:{self.database}", f"sqlite:{stray}")
        self.assertEqual(code, 0)
        with sqlite3.connect(stray) as db:
            db.execute("CREATE TABLE index_notes (player INTEGER)")
        db.close()
        code, _, err = self.transfer(f"sqlite:{stray}", self.postgres.schema_url("unknown"))
        self.assertEqual(code, 1)
        self.assertIn("index_notes", err)


class BackupTest(unittest.TestCase):
    REPORTED = [76561198000300000 + i for i in range(5)]
    MOST = 400  # reports the sender may send while the backup runs

    def test_a_backup_while_reports_arrive_is_consistent_and_complete(self):
        ini = ini_text(AutoBanReporters=1000, SourceReportsPerHour=100000,
                       ReporterReportsPerHour=100000, StoredReportsPerHour=100000, **NO_EVIDENCE)
        with Server(ini) as server, tempfile.TemporaryDirectory() as out:
            for i in range(40):
                server.report(76561198000310000 + i, self.REPORTED[i % 5])
            before = 40  # every one answered, so committed
            stop = threading.Event()
            sent = []

            def send():
                for i in range(self.MOST):
                    if stop.is_set():
                        return
                    server.report(76561198000320000 + i, self.REPORTED[i % 5])
                    sent.append(i)

            sender = threading.Thread(target=send)
            sender.start()
            try:
                # Reports are on their way when the backup starts, and the
                # ones answered by then are committed.
                deadline = time.monotonic() + PATIENCE
                while len(sent) < 5 and sender.is_alive() and time.monotonic() < deadline:
                    time.sleep(0.01)
                before += len(sent)
                copy = os.path.join(out, "backup.db")
                code, text, err = run_server_command("backup", "--to", copy, cwd=server.cwd)
            finally:
                stop.set()
                sender.join(PATIENCE)
            self.assertEqual((code, err), (0, ""), text)
            self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
            with read_only(copy) as db:
                stored = db.execute("SELECT COUNT(*) FROM reports").fetchone()[0]
                self.assertGreaterEqual(stored, before)
                self.assertLessEqual(stored, before + len(sent))
                mismatched = db.execute(
                    "SELECT c.player, c.reports, COUNT(r.id) FROM cases c"
                    " LEFT JOIN reports r ON r.reported = c.player"
                    " GROUP BY c.player HAVING c.reports <> COUNT(r.id)").fetchall()
                self.assertEqual(mismatched, [])
                self.assertEqual(db.execute("SELECT COUNT(*) FROM cases").fetchone()[0], 5)
            db.close()

            # A second backup into the same file is refused, the file kept.
            size = os.path.getsize(copy)
            code, _, err = run_server_command("backup", "--to", copy, cwd=server.cwd)
            self.assertEqual(code, 1)
            self.assertIn("exists already", err)
            self.assertEqual(os.path.getsize(copy), size)


if __name__ == "__main__":
    unittest.main()
