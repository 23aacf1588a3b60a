#!/usr/bin/env python3
"""The community server under load, on SQLite and on PostgreSQL, against
nginx serving a static file of the same reply size in the same run.

  bench/server/server_bench.py [BUILD_DIR] [--seconds S] [--crawl-seconds C]
                               [--backends sqlite,postgresql]

The database holds 1,000,000 players with a case each, 1,000,000 reports
and 100,000 bans (half permanent, half timed) before the load starts. For
each backend it measures, each load lasting S seconds (default 10):
  - GetBanList for 18 ids, closed loop (the highest rate), on kept-alive
    connections and with one connection per request, as the tool asks;
  - GetBanList at a fixed 1,000 requests a second: p50/p99 latency, alone
    and again while 64 readers (from 64 addresses) page the public ban list
    by its next-page links, starting in the deeper half of what a crawl of
    C seconds reached, and ten addresses try wrong panel passwords within
    the log-in limits;
  - AddInfraction, closed loop: reports a second, counted again in the
    database (stored, not merely answered);
  - on PostgreSQL, a second copy of the server on the same database: 100
    bans placed through the first copy's panel, and the delay until the
    second's GetBanList answers each as banned;
  - resident memory after start and a short load, against an empty
    database's server after the same load; at rest and after all loads
    also split into anonymous pages (the heap) and file pages (mostly
    SQLite's mapping of the database).
PostgreSQL comes from MORVELLAN_TEST_POSTGRESQL (scripts/with-postgres sets
it); without it only SQLite is measured. Prints one JSON document.

Loopback only (127.0.0.1 and the source addresses 127.0.0.2-11 and
127.0.1.1-64); every server started here is stopped when the script ends.
Needs nginx and psql (postgresql-client).
"""

import json
import os
import re
import secrets
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import site_clients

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
    """One copy of the server, its settings from `ini` (the [Server] lines),
    on a public and a panel port of its own."""

    def __init__(self, binary, database, work, ini=""):
        self.port = free_port()
        self.panel_port = free_port()
        self.log_path = os.path.join(work, f"server-{self.port}.log")
        settings = os.path.join(work, f"server-{self.port}.ini")
        with open(settings, "w") as f:
            f.write("[Server]\n" + ini)
        self.proc = subprocess.Popen(
            [binary, "--settings", settings, "--listen", f"127.0.0.1:{self.port}",
             "--panel-listen", f"127.0.0.1:{self.panel_port}", "--database", database]
            # bench/report runs as root; the server stays root only when told
            + (["--run-as-root=1"] if os.geteuid() == 0 else []),
            cwd=work, stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while "Serving the ban service" not in self.log():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise ServerDidNotStart(self.log())
            time.sleep(0.05)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def setup_token(self):
        """The first administrator's token the console shows while the
        database has no moderator, or None."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            found = re.search(r"/setup\?token=([0-9a-f]{64})", self.log())
            if found:
                return found.group(1)
            time.sleep(0.05)
        return None

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def rss_split(self):
        """The resident pages that are the process's own (heap, stacks)
        and those that are a file's (SQLite's mapped database, the
        libraries): VmRSS alone mixes both. The kernel keeps no peak of
        either, so these are the figures of the moment."""
        return self.status_kib("RssAnon"), self.status_kib("RssFile")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class ServerDidNotStart(Exception):
    pass


def load(build, port, mode, seconds, connections, *extra, allow_errors=False):
    args = [os.path.join(build, "bench", "server_load"), f"127.0.0.1:{port}", mode,
            str(seconds), str(connections)] + [str(e) for e in extra] + \
        ["--players", str(PLAYERS), "--base", str(BASE)]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0 and not (allow_errors and done.returncode == 1):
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


# What the load needs the server to allow: the stored reports of one
# network (loopback) are otherwise capped at a few dozen an hour, which
# would measure the cap instead of the store. The paging readers come from
# 64 addresses, the GetBanList load from one with up to 8 connections.
BASE_SETTINGS = "StoredReportsPerHour=1000000\n"
# The public pages' rate per address, where the server has one: the
# readers page as fast as they are answered.
PAGE_RATE_KEY = "PageRequestsPerMinute"
PAGE_RATE = 1000000

PAGERS = 64
PAGER_SOURCES = [f"127.0.1.{i}" for i in range(1, PAGERS + 1)]
LOGIN_SOURCES = [f"127.0.0.{i}" for i in range(2, 12)]
CROSS_BANS = 100
CROSS_TIMEOUT = 10.0


def source_constant(path, pattern, default):
    """A limit as the server's source states it, so that the probes stay
    within it when it changes."""
    try:
        with open(os.path.join(ROOT, path)) as f:
            found = re.search(pattern, f.read())
        return int(found.group(1)) if found else default
    except OSError:
        return default


def start_server(binary, database, work, settings):
    """Starts a copy with the page rate setting when the server knows it;
    a server that refuses the key, or its value, is started without it or
    with the highest value it names."""
    ini = BASE_SETTINGS
    if settings.get("page_rate") is not None:
        ini += f"{PAGE_RATE_KEY}={settings['page_rate']}\n"
    elif "page_rate" not in settings:
        try:
            server = Server(binary, database, work, ini + f"{PAGE_RATE_KEY}={PAGE_RATE}\n")
            settings["page_rate"] = PAGE_RATE
            return server
        except ServerDidNotStart as refused:
            log = str(refused)
            highest = re.search(PAGE_RATE_KEY + r" in \[Server\] must be .* to (\d+)", log)
            if highest:
                settings["page_rate"] = int(highest.group(1))
                ini += f"{PAGE_RATE_KEY}={highest.group(1)}\n"
            elif "Unknown key " + PAGE_RATE_KEY in log:
                settings["page_rate"] = None
            else:
                raise SystemExit("server_bench: the server did not start:\n" + log)
    try:
        return Server(binary, database, work, ini)
    except ServerDidNotStart as failed:
        raise SystemExit("server_bench: the server did not start:\n" + str(failed))


BAN_STATUS = re.compile(r"<BanStatus>(.*?)</BanStatus>", re.S)


def banned_in_reply(body, player):
    for status in BAN_STATUS.findall(body):
        if re.search(rf"<CommunityId>{player}</CommunityId>", status):
            return re.search(r"<IsBanned>true</IsBanned>", status) is not None
    return False


def get_ban_list(port, ids):
    body = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
            'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<GetBanList xmlns="ostrafell"><CommunityIds>' +
            "".join(f"<string>{i}</string>" for i in ids) +
            '</CommunityIds></GetBanList></soap:Body></soap:Envelope>').encode()
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/banservices/GetBanList.asmx", data=body,
        headers={"Content-Type": "text/xml; charset=utf-8",
                 "SOAPAction": '"ostrafell/GetBanList"'})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.read().decode("utf-8", "replace")


def percentile(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[int(p * (len(ordered) - 1))]


def mixed_load(build, server, seconds, crawl_seconds, admin):
    """GetBanList at the fixed rate while 64 readers page the list and ten
    addresses try wrong passwords on the panel."""
    chain = site_clients.crawl(server.port, crawl_seconds, 1_000_000)
    # The readers start in the deeper half of what the crawl reached.
    deep = chain[len(chain) // 2:]
    pagers = site_clients.Pagers(server.port, deep, PAGERS, PAGER_SOURCES)
    per_minute = source_constant("server/panel/panel.h", r"kLoginsPerMinute = (\d+)", 20)
    failures = source_constant("server/settings.h", r"maxLoginFailures = (\d+)", 5)
    names = [admin, "moderator", "admin", "owner", "bans", "root"]
    probes = site_clients.LogInProbes(server.panel_port, LOGIN_SOURCES, names,
                                      per_minute * 0.75, failures)
    pagers.start()
    probes.start()
    try:
        time.sleep(1.0)
        fixed = load(build, server.port, "rate", seconds, 8, RATE, "--ids", IDS, allow_errors=True)
    finally:
        probes.stop()
        pagers.stop()
    # Pages the readers asked for may still be queued in the server: the
    # next load starts once a GetBanList is answered promptly again.
    drained = time.monotonic()
    while time.monotonic() - drained < 120:
        asked = time.monotonic()
        try:
            get_ban_list(server.port, [BASE + 10])
            if time.monotonic() - asked < 0.05:
                break
        except OSError:
            pass
    return {
        "mixed_drain_seconds": round(time.monotonic() - drained, 2),
        "mixed_p50_ms": fixed["p50_ms"], "mixed_p99_ms": fixed["p99_ms"],
        "mixed_max_ms": fixed["max_ms"], "mixed_rate": fixed["rate"],
        "mixed_errors": fixed["errors"], "mixed_unsent": fixed["unsent"],
        "pages_crawled": len(chain),
        "pages_read": pagers.pages, "pages_rate": round(pagers.pages / pagers.seconds, 1),
        "pages_failed": pagers.errors, "pages_deepest": pagers.deepest,
        "page_statuses": {str(k): v for k, v in pagers.statuses.items()},
        "login_statuses": {str(k): v for k, v in probes.statuses.items()},
        "login_per_minute_per_address": per_minute * 0.75,
    }


def cross_copy(binary, database, work, settings, first, admin, password):
    """Bans placed through the first copy's panel, one at a time, and the
    time until the second copy's GetBanList answers each as banned."""
    second = start_server(binary, database, work, settings)
    delays, missed, refused = [], 0, 0
    try:
        browser = site_clients.Browser(first.panel_port)
        status = site_clients.log_in(browser, admin, password)
        if status != 303:
            raise SystemExit(f"server_bench: the administrator's log-in answered {status}")
        for k in range(1, CROSS_BANS + 1):
            # Not among the seeded bans (every tenth id).
            player = BASE + k * 10 + 3
            placed = time.monotonic()
            if not site_clients.place_ban(browser, player):
                refused += 1
                continue
            while True:
                if banned_in_reply(get_ban_list(second.port, [player]), player):
                    delays.append((time.monotonic() - placed) * 1000)
                    break
                if time.monotonic() - placed > CROSS_TIMEOUT:
                    missed += 1
                    break
                time.sleep(0.002)
        browser.close()
    finally:
        second.stop()
    return {"cross_bans": CROSS_BANS, "cross_seen": len(delays), "cross_missed": missed,
            "cross_refused": refused, "cross_p50_ms": percentile(delays, 0.5),
            "cross_p99_ms": percentile(delays, 0.99),
            "cross_max_ms": max(delays) if delays else None}


def backend(build, name, database, work, seconds, crawl_seconds, settings):
    binary = os.path.join(build, "server", "morvellan-server")
    short = min(seconds, 3)
    # The first start creates the schema: that empty server, after the same
    # short load, is the baseline of the memory figure. The rows go in
    # while no server runs; the next start is the one measured.
    empty = start_server(binary, database, work, settings)
    try:
        load(build, empty.port, "max", short, 8, "--ids", IDS)
        empty_kib = empty.status_kib("VmRSS")
        empty_peak_kib = empty.status_kib("VmHWM")
        empty_split = empty.rss_split()
    finally:
        empty.stop()
    started = time.monotonic()
    seed(database)
    seeded = time.monotonic() - started
    server = start_server(binary, database, work, settings)
    admin, password = "bench-admin", secrets.token_hex(16)
    try:
        token = server.setup_token()
        if token is None:
            raise SystemExit("server_bench: no set-up link on the console:\n" + server.log())
        site_clients.setup_administrator(server.panel_port, token, admin, password)
        reply = one_reply(server.port)
        warm = load(build, server.port, "max", short, 8, "--ids", IDS)
        rest_kib = server.status_kib("VmRSS")
        rest_peak_kib = server.status_kib("VmHWM")
        rest_split = server.rss_split()
        peak = load(build, server.port, "max", seconds, 8, "--ids", IDS)
        fresh = load(build, server.port, "max", seconds, 8, "--ids", IDS, "--fresh")
        fixed = load(build, server.port, "rate", seconds, 8, RATE, "--ids", IDS, allow_errors=True)
        mixed = mixed_load(build, server, seconds, crawl_seconds, admin)
        reports_before = count_reports(database)
        adds = load(build, server.port, "max", seconds, 16, "--op", "addinfraction",
                    allow_errors=True)
        load_kib = server.status_kib("VmHWM")
        load_split = server.rss_split()
        stored = count_reports(database) - reports_before
        cross = {}
        if database.startswith("postgresql://"):
            cross = cross_copy(binary, database, work, settings, server, admin, password)
    finally:
        server.stop()
    return {
        "backend": name, "seed_seconds": round(seeded, 1), "reply_bytes": len(reply),
        "warm_requests": warm["requests"],
        "getbanlist_rate": peak["rate"], "getbanlist_errors": peak["errors"],
        "getbanlist_fresh_rate": fresh["rate"], "getbanlist_fresh_errors": fresh["errors"],
        "fixed_rate": fixed["rate"], "fixed_p50_ms": fixed["p50_ms"],
        "fixed_p99_ms": fixed["p99_ms"], "fixed_max_ms": fixed["max_ms"],
        "fixed_errors": fixed["errors"], "fixed_unsent": fixed["unsent"],
        **mixed,
        "addinfraction_rate": adds["rate"], "addinfraction_answered": adds["requests"],
        "addinfraction_errors": adds["errors"],
        "addinfraction_stored": stored,
        "addinfraction_stored_rate": round(stored / adds["seconds"], 1),
        **cross,
        "rss_empty_kib": empty_kib, "rss_empty_peak_kib": empty_peak_kib,
        "rss_rest_kib": rest_kib, "rss_rest_peak_kib": rest_peak_kib,
        "rss_peak_kib": load_kib,
        "rss_empty_anon_kib": empty_split[0],
        "rss_rest_anon_kib": rest_split[0], "rss_rest_file_kib": rest_split[1],
        "rss_load_anon_kib": load_split[0], "rss_load_file_kib": load_split[1],
    }, reply


def option(args, name, default, kind=float):
    if name in args:
        at = args.index(name)
        value = kind(args[at + 1])
        del args[at:at + 2]
        return value
    return default


def main():
    args = sys.argv[1:]
    seconds = option(args, "--seconds", 10.0)
    crawl_seconds = option(args, "--crawl-seconds", seconds)
    only = option(args, "--backends", "sqlite,postgresql", str).split(",")
    build = os.path.abspath(args[0]) if args else os.path.join(ROOT, "build", "release")
    results = {"seconds": seconds, "crawl_seconds": crawl_seconds, "backends": []}
    settings = {}
    work = tempfile.mkdtemp(prefix="morvellan-server-bench-")
    try:
        databases = []
        if "sqlite" in only:
            databases.append(("sqlite", "sqlite:" + os.path.join(work, "bench.db")))
        if "postgresql" in only and os.environ.get("MORVELLAN_TEST_POSTGRESQL"):
            databases.append(("postgresql", os.environ["MORVELLAN_TEST_POSTGRESQL"]))
        reply = b""
        for name, database in databases:
            print(f"server_bench: {name}...", file=sys.stderr, flush=True)
            figures, reply = backend(build, name, database, work, seconds, crawl_seconds,
                                     settings)
            results["backends"].append(figures)
        print("server_bench: nginx...", file=sys.stderr, flush=True)
        kept, fresh = nginx_rate(build, work, reply, seconds)
        results["nginx_rate"] = kept["rate"]
        results["nginx_fresh_rate"] = fresh["rate"]
        results["nginx_errors"] = kept["errors"] + fresh["errors"]
        results["page_rate_setting"] = settings.get("page_rate")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
