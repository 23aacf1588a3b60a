#!/usr/bin/env python3
"""The community server under load, on SQLite and on PostgreSQL, against
nginx serving a static file of the same reply size in the same run.

  bench/server/server_bench.py [BUILD_DIR] [--seconds S]

The database holds 1,000,000 players with a case each, 1,000,000 reports
and 100,000 bans (half permanent, half timed) before the load starts. For
each backend it measures:
  - GetBanList for 18 ids, closed loop (the highest rate), on kept-alive
    connections and with one connection per request, as the tool asks;
  - GetBanList at a fixed 1,000 requests a second: p50/p99 latency;
  - AddInfraction, closed loop: reports a second, counted again in the
    database after the server stopped (stored, not merely answered);
  - the server's resident memory at rest and its peak under the load.
PostgreSQL comes from MORVELLAN_TEST_POSTGRESQL (scripts/with-postgres sets
it); without it only SQLite is measured. Prints one JSON document.

Loopback only; every server started here is stopped when the script ends.
Needs nginx and psql (postgresql-client).
"""

import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

PLAYERS = 1_000_000
BANS = 100_000
BASE = 76561197960265728  # the first community id; the load draws BASE + 1..PLAYERS
IDS = 18
RATE = 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seed_sql(now, dialect):
    """Statements that fill an empty schema. The series is the dialect's:
    generate_series on PostgreSQL, a recursive count on SQLite."""
    if dialect == "postgresql":
        series = "SELECT generate_series(CAST(1 AS BIGINT), {n}) AS i"
    else:
        series = "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {n}) " \
                 "SELECT i FROM s"
    day = 86_400_000
    return [
        f"INSERT INTO cases (player, reports, distinct_reporters, open_reporters, weight, "
        f"first_report, last_report) SELECT {BASE} + i, 1 + i % 5, 1 + i % 5, i % 3, i % 7, "
        f"{now - 30 * day} + i, {now - day} + i FROM ({series.format(n=PLAYERS)}) AS t",
        f"INSERT INTO reports (reporter, reported, at, source, counts_as, decision) "
        f"SELECT {BASE} + 1 + (i * 7919) % {PLAYERS}, {BASE} + i, {now - 2 * day} + i, "
        f"'10.1.' || (i % 250) || '.' || (i % 200), 0, 0 FROM ({series.format(n=PLAYERS)}) AS t",
        f"INSERT INTO bans (player, reason, placed_by, placed_at, expires_at) "
        f"SELECT {BASE} + i * 10, 'Cheating', 'seed', {now - day}, "
        f"CASE WHEN i % 2 = 0 THEN NULL ELSE {now + 30 * day} END "
        f"FROM ({series.format(n=BANS)}) AS t",
    ]


class Server:
    def __init__(self, binary, database, work):
        self.port = free_port()
        self.log_path = os.path.join(work, f"server-{self.port}.log")
        self.proc = subprocess.Popen(
            [binary, "--listen", f"127.0.0.1:{self.port}",
             "--panel-listen", f"127.0.0.1:{free_port()}", "--database", database],
            cwd=work, stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while "Serving the ban service" not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("server_bench: the server did not start:\n" + self.log())
            time.sleep(0.05)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def load(build, port, mode, seconds, connections, *extra):
    args = [os.path.join(build, "bench", "server_load"), f"127.0.0.1:{port}", mode,
            str(seconds), str(connections)] + [str(e) for e in extra] + \
        ["--players", str(PLAYERS), "--base", str(BASE)]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"server_bench: {' '.join(args)} failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout)


def one_reply(port):
    """The body of one GetBanList reply for IDS ids (some of them banned)."""
    ids = "".join(f"<string>{BASE + i * 10}</string>" for i in range(1, IDS + 1))
    body = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
            'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            f'<GetBanList xmlns="ostrafell"><CommunityIds>{ids}</CommunityIds></GetBanList>'
            '</soap:Body></soap:Envelope>').encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/banservices/GetBanList.asmx", data=body,
        headers={"Content-Type": "text/xml; charset=utf-8",
                 "SOAPAction": '"ostrafell/GetBanList"'})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read()


def nginx_rate(build, work, reply, seconds):
    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "html"), exist_ok=True)
    with open(os.path.join(root, "html", "reply.xml"), "wb") as f:
        f.write(reply)
    port = free_port()
    # nginx's workers drop root: they must be able to read the file.
    for path in (work, root, os.path.join(root, "html")):
        os.chmod(path, 0o755)
    os.chmod(os.path.join(root, "html", "reply.xml"), 0o644)
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes auto;
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {root}/body;
    proxy_temp_path {root}/proxy;
    fastcgi_temp_path {root}/fastcgi;
    uwsgi_temp_path {root}/uwsgi;
    scgi_temp_path {root}/scgi;
    default_type text/xml;
    keepalive_requests 1000000;
    server {{ listen 127.0.0.1:{port}; root {root}/html; }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-p", root, "-c", conf])
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/reply.xml", timeout=2).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("server_bench: nginx did not start")
                time.sleep(0.1)
        return (load(build, port, "max", seconds, 8, "--op", "get:/reply.xml"),
                load(build, port, "max", seconds, 8, "--op", "get:/reply.xml", "--fresh"))
    finally:
        nginx.terminate()
        nginx.wait(timeout=30)


def count_reports(database):
    if database.startswith("postgresql://"):
        out = subprocess.run(["psql", "-At", database, "-c", "SELECT count(*) FROM reports"],
                             capture_output=True, text=True, check=True).stdout
        return int(out.strip())
    with sqlite3.connect(database.removeprefix("sqlite:")) as db:
        return db.execute("SELECT count(*) FROM reports").fetchone()[0]


def seed(database):
    now = int(time.time() * 1000)
    if database.startswith("postgresql://"):
        statements = seed_sql(now, "postgresql") + ["ANALYZE"]
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", database, "-c",
                        "; ".join(statements)], check=True)
        return
    with sqlite3.connect(database.removeprefix("sqlite:")) as db:
        for statement in seed_sql(now, "sqlite"):
            db.execute(statement)
        db.execute("ANALYZE")


def backend(build, name, database, work, seconds):
    binary = os.path.join(build, "server", "morvellan-server")
    # The first start creates the schema; the rows go in while no server
    # runs; the second start is the one measured.
    Server(binary, database, work).stop()
    started = time.monotonic()
    seed(database)
    seeded = time.monotonic() - started
    server = Server(binary, database, work)
    try:
        time.sleep(1.0)
        rest_kib = server.status_kib("VmRSS")
        reply = one_reply(server.port)
        peak = load(build, server.port, "max", seconds, 8, "--ids", IDS)
        fresh = load(build, server.port, "max", seconds, 8, "--ids", IDS, "--fresh")
        fixed = load(build, server.port, "rate", seconds, 8, RATE, "--ids", IDS)
        reports_before = count_reports(database)
        adds = load(build, server.port, "max", seconds, 16, "--op", "addinfraction")
        load_kib = server.status_kib("VmHWM")
    finally:
        server.stop()
    stored = count_reports(database) - reports_before
    return {
        "backend": name, "seed_seconds": round(seeded, 1), "reply_bytes": len(reply),
        "getbanlist_rate": peak["rate"], "getbanlist_errors": peak["errors"],
        "getbanlist_fresh_rate": fresh["rate"], "getbanlist_fresh_errors": fresh["errors"],
        "fixed_rate": fixed["rate"], "fixed_p50_ms": fixed["p50_ms"],
        "fixed_p99_ms": fixed["p99_ms"], "fixed_errors": fixed["errors"],
        "addinfraction_rate": adds["rate"], "addinfraction_answered": adds["requests"],
        "addinfraction_stored": stored, "rss_rest_kib": rest_kib, "rss_peak_kib": load_kib,
    }, reply


def main():
    args = sys.argv[1:]
    seconds = 10
    if "--seconds" in args:
        at = args.index("--seconds")
        seconds = float(args[at + 1])
        del args[at:at + 2]
    build = os.path.abspath(args[0]) if args else os.path.join(ROOT, "build", "release")
    results = {"backends": []}
    work = tempfile.mkdtemp(prefix="morvellan-server-bench-")
    try:
        databases = [("sqlite", "sqlite:" + os.path.join(work, "bench.db"))]
        if os.environ.get("MORVELLAN_TEST_POSTGRESQL"):
            databases.append(("postgresql", os.environ["MORVELLAN_TEST_POSTGRESQL"]))
        reply = b""
        for name, database in databases:
            figures, reply = backend(build, name, database, work, seconds)
            results["backends"].append(figures)
        kept, fresh = nginx_rate(build, work, reply, seconds)
        results["nginx_rate"] = kept["rate"]
        results["nginx_fresh_rate"] = fresh["rate"]
        results["nginx_errors"] = kept["errors"] + fresh["errors"]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
