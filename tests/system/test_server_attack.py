"""The community server under attack, and starting safely.

- Idle flood: thousands of connections from many loopback addresses that
  send nothing, half a header, or one request and then nothing; some cut
  with a reset at random moments around the header deadline, which is
  short here so that deadlines fire all the time. The server stays up,
  answers afterwards, and ends cleanly (a sanitizer's report would make
  its exit code non-zero).
- Slots: one address holds all the connections it may, kept alive, and an
  honest GetBanList from another address keeps being answered; with the
  listener full, the connection idle longest goes for a newcomer.
- Heads without bodies: many addresses, in many networks or in one, keep
  every slot busy with a request head that announces a body and sends
  none; a full listener takes their slots for newcomers, and an honest
  GetBanList from another network keeps being answered.
- Slow clients: a body trickled below the least rate is cut; the header's
  time runs from the accept, not from its first byte.
- Start-up: an unknown settings key stops the start with one line naming
  the nearest key; the SQLite files are the owner's alone; a hard limit of
  open files too low for MaxConnections is said in one line.

Flood figures go to stderr. Nothing asserts on timing: every wait is
generous, and each scenario is bounded in count and time. Everything runs
in namespaces of the test's own (sandbox) on loopback; needs root.
"""

import collections
import heapq
import http.client
import os
import random
import resource
import selectors
import socket
import stat
import struct
import sys
import threading
import time
import unittest

import sandbox
from fixtures import closed, read_reply, status_of, statuses
from serverrun import GET_ACTION, SOAP_PATH, Server, ban_list_body, ini_text
from waits import SERVER_WAIT

sandbox.enter()

# The flood holds up to a thousand sockets here.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft < 4096:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, _hard), _hard))

HONEST = "127.3.0.1"
VERSION_REQUEST = b"GET /version.txt HTTP/1.1\r\nHost: x\r\n\r\n"


def connect_from(server, address, timeout=SERVER_WAIT):
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((address, 0))
    sock.connect((server.host, server.port))
    return sock


def reset(sock):
    """Closes with a reset (RST) instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def served(sock, request=VERSION_REQUEST):
    """The status of one request on a held connection, or None when the
    server had closed it."""
    try:
        sock.sendall(request)
        return status_of(read_reply(sock))
    except OSError:
        return None


class Honest:
    """A tool asking for its ban list from an address of its own."""

    def __init__(self, server, address=HONEST):
        self.connection = http.client.HTTPConnection(
            server.host, server.port, timeout=SERVER_WAIT, source_address=(address, 0))

    def ask(self):
        """The reply's status, or None when the connection was closed
        without one."""
        try:
            self.connection.request(
                "POST", SOAP_PATH, body=ban_list_body([42]).encode(),
                headers={"Content-Type": "text/xml; charset=utf-8",
                         "SOAPAction": f'"{GET_ACTION}"'})
            reply = self.connection.getresponse()
            body = reply.read()
        except (OSError, http.client.HTTPException):
            return None
        if reply.status == 200 and statuses(body) != {42: ("false", 0)}:
            return "wrong answer"
        return reply.status

    def close(self):
        self.connection.close()


def ask_once(server, address=HONEST):
    honest = Honest(server, address)
    try:
        return honest.ask()
    finally:
        honest.close()


class IdleFloodTest(unittest.TestCase):
    SECONDS = 25
    RATE = 1000  # new connections a second, at most
    HOLD = 1000  # at most this many open at once
    SOURCES = [f"127.1.0.{i}" for i in range(1, 41)]
    HEADER_MILLIS = 300

    def test_the_server_outlives_a_flood_of_idle_and_cut_connections(self):
        ini = ini_text(Threads=4, HeaderMillis=self.HEADER_MILLIS, IdleMillis=3000,
                       MaxConnections=400, MaxConnectionsPerAddress=16)
        with Server(ini) as server:
            stats = collections.Counter()
            honest = collections.Counter()
            flooding = threading.Event()
            flooding.set()

            def ask_meanwhile():
                while flooding.is_set():
                    honest[ask_once(server)] += 1
                    time.sleep(0.5)

            asker = threading.Thread(target=ask_meanwhile)
            asker.start()
            started = time.monotonic()
            try:
                self.flood(server, stats)
            finally:
                flooding.clear()
                asker.join(SERVER_WAIT * 2)
            lasted = time.monotonic() - started
            print(f"\nidle flood: {lasted:.0f} s, {stats['opened']} connections "
                  f"({stats['silent']} silent, {stats['partial']} half a header, "
                  f"{stats['kept']} one request then idle, {stats['cut']} reset by us), "
                  f"{stats['closed']} closed by the server, {stats['refused']} not connected; "
                  f"honest GetBanList meanwhile: {honest[200]} answered of "
                  f"{sum(honest.values())}", file=sys.stderr)
            self.assertIsNone(server.proc.poll(),
                              f"the server ended during the flood:\n{server.errors[-3000:]}")
            self.assertGreater(stats["closed"], 0, "no deadline fired")
            self.assertEqual(honest["wrong answer"], 0)
            self.assertGreater(honest[200], 0, "no honest request was answered during the flood")
            # Afterwards every request is answered again.
            for _ in range(3):
                self.assertEqual(ask_once(server), 200)
            self.assertEqual(server.stop(), 0, server.errors[-3000:])

    def flood(self, server, stats):
        rng = random.Random(20240607)
        selector = selectors.DefaultSelector()
        cuts = []  # (when, order, socket): resets at random moments
        held = set()
        order = 0
        deadline = time.monotonic() + self.SECONDS
        next_open = time.monotonic()
        header = self.HEADER_MILLIS / 1000

        def forget(sock):
            if sock in held:
                held.discard(sock)
                selector.unregister(sock)

        try:
            while time.monotonic() < deadline and server.proc.poll() is None:
                now = time.monotonic()
                while next_open <= now and len(held) + len(cuts) < self.HOLD:
                    next_open += 1 / self.RATE
                    order += 1
                    try:
                        sock = connect_from(server, self.SOURCES[order % len(self.SOURCES)],
                                            timeout=5)
                    except OSError:
                        stats["refused"] += 1
                        continue
                    stats["opened"] += 1
                    kind = order % 5
                    try:
                        if kind == 1:
                            sock.sendall(b"GET /version.txt HTTP/1.1\r\nHost: ")
                            stats["partial"] += 1
                        elif kind == 2:
                            sock.sendall(VERSION_REQUEST)
                            stats["kept"] += 1
                        elif kind >= 3:
                            # Cut around the header deadline, racing it.
                            if kind == 4:
                                sock.sendall(b"POST / HTTP/1.1\r\n")
                            heapq.heappush(cuts, (now + rng.uniform(0, 2 * header), order, sock))
                            stats["cut"] += 1
                            continue
                        else:
                            stats["silent"] += 1
                    except OSError:
                        sock.close()  # refused at once: over a cap
                        stats["closed"] += 1
                        continue
                    sock.setblocking(False)
                    held.add(sock)
                    selector.register(sock, selectors.EVENT_READ)
                while cuts and cuts[0][0] <= now:
                    reset(heapq.heappop(cuts)[2])
                for key, _ in selector.select(timeout=0.005):
                    sock = key.fileobj
                    try:
                        if sock.recv(65536):
                            continue  # the reply to a kept-alive request
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                    forget(sock)
                    sock.close()
                    stats["closed"] += 1
        finally:
            for _, _, sock in cuts:
                reset(sock)
            for index, sock in enumerate(list(held)):
                forget(sock)
                if index % 2:
                    reset(sock)
                else:
                    sock.close()
            selector.close()


class SlotTest(unittest.TestCase):
    def hold(self, server, address, count):
        """Up to `count` kept-alive connections from `address`, each having
        had one request answered; those the server closed at once are
        dropped."""
        held = []
        for _ in range(count):
            sock = connect_from(server, address)
            if served(sock) == 200:
                held.append(sock)
            else:
                sock.close()
        return held

    def test_one_address_cannot_take_the_slots_of_others(self):
        ini = ini_text(MaxConnections=40, MaxConnectionsPerAddress=8, IdleMillis=60000)
        with Server(ini) as server:
            held = self.hold(server, "127.2.0.1", 40)
            try:
                self.assertEqual(len(held), 8, "one address holds more than its cap")
                answered = 0
                rounds = 10
                for _ in range(rounds):
                    # The attacker keeps every connection alive with one
                    # small request; the honest tool is answered each time.
                    self.assertEqual([served(sock) for sock in held], [200] * len(held))
                    for _ in range(4):
                        self.assertEqual(ask_once(server), 200)
                        answered += 1
                    time.sleep(0.5)
                print(f"\nslots: one address holds {len(held)} of 40; honest GetBanList "
                      f"answered {answered} of {rounds * 4}", file=sys.stderr)
            finally:
                for sock in held:
                    sock.close()

    def test_a_full_listener_closes_its_oldest_idle_connection_for_a_newcomer(self):
        ini = ini_text(MaxConnections=8, MaxConnectionsPerAddress=4, HeaderMillis=60000,
                       IdleMillis=60000)
        with Server(ini) as server:
            # Connections that send nothing are idle from their accept, in
            # the order they connect (the server takes them first come,
            # first served): a full listener, idle in a known order.
            held = [connect_from(server, f"127.2.0.{1 + i // 4}") for i in range(8)]
            honest = []
            try:
                honest.append(Honest(server))
                self.assertEqual(honest[-1].ask(), 200)
                self.assertTrue(closed(held[0]), "the oldest idle connection stays")
                # A request makes the second busy, then idle again behind
                # the others: the third goes for the next newcomer.
                self.assertEqual(served(held[1]), 200)
                honest.append(Honest(server, "127.3.0.2"))
                self.assertEqual(honest[-1].ask(), 200)
                self.assertTrue(closed(held[2]))
                self.assertEqual(served(held[1]), 200)
                # The newcomers' own kept-alive connections serve on.
                self.assertEqual([h.ask() for h in honest], [200, 200])
            finally:
                for sock in held:
                    sock.close()
                for h in honest:
                    h.close()


class HeadWithoutBodyTest(unittest.TestCase):
    """Connections from many addresses each send a request head announcing
    a 64 KiB body and then nothing, so that a server which only evicts
    idle connections sees every slot busy for the body's whole time."""
    SECONDS = 8
    RATE = 400  # new connections a second, at most
    PER_ADDRESS = 6
    MAX_CONNECTIONS = 200  # 40 addresses would hold 240
    HEAD = (f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=utf-8\r\n"
            f"SOAPAction: \"{GET_ACTION}\"\r\nContent-Length: 65536\r\n\r\n").encode()
    ROWS = [
        # (what, the attacking addresses, a neighbour in their network)
        ("40 networks", [f"127.{10 + i}.0.1" for i in range(40)], "127.10.0.200"),
        ("one network", [f"127.9.0.{1 + i}" for i in range(40)], "127.9.0.200"),
    ]
    # The neighbour posts a padded GetBanList in 8 KiB pieces five times a
    # second: five times the least rate, so that a stall of the test's own
    # threads does not make it slow.
    PIECE = 8192
    UPLOAD = 24 * 1024

    def test_heads_without_bodies_do_not_shut_out_the_ban_list(self):
        ini = ini_text(MaxConnections=self.MAX_CONNECTIONS,
                       MaxConnectionsPerAddress=self.PER_ADDRESS)
        for what, sources, neighbour in self.ROWS:
            with self.subTest(what), Server(ini) as server:
                stats = collections.Counter()
                honest = collections.Counter()
                uploads = []
                flooding = threading.Event()
                flooding.set()

                def ask_meanwhile():
                    while flooding.is_set():
                        honest[ask_once(server)] += 1
                        time.sleep(0.1)

                def upload_meanwhile():
                    while flooding.is_set() and len(uploads) < 3:
                        uploads.append(self.paced_upload(server, neighbour))

                clients = [threading.Thread(target=ask_meanwhile),
                           threading.Thread(target=upload_meanwhile)]
                try:
                    self.flood(server, sources, stats, clients)
                finally:
                    flooding.clear()
                    for client in clients:
                        if client.is_alive():
                            client.join(SERVER_WAIT * 2)
                asked = sum(honest.values())
                print(f"\nheads without bodies ({what}): {stats['opened']} connections, "
                      f"{stats['closed']} closed by the server; honest GetBanList answered "
                      f"{honest[200]}, refused {asked - honest[200]} of {asked}; "
                      f"uploads at a fair rate from their network: {uploads}",
                      file=sys.stderr)
                self.assertIsNone(server.proc.poll(),
                                  f"the server ended during the flood:\n{server.errors[-3000:]}")
                self.assertEqual(honest["wrong answer"], 0)
                self.assertGreater(asked, 0)
                # Refusals may come when every head arrived a moment ago;
                # most requests find one fallen behind its rate.
                self.assertGreaterEqual(honest[200], 0.8 * asked, dict(honest))
                # A slow neighbour goes first; one keeping its rate is served.
                self.assertTrue(uploads)
                self.assertEqual(uploads, [200] * len(uploads))
                self.assertEqual(ask_once(server), 200)
                self.assertEqual(server.stop(), 0, server.errors[-3000:])

    def paced_upload(self, server, source):
        """The status of one GetBanList whose body comes in pieces, or None
        when the server closed the connection without a reply."""
        body = ban_list_body([42]).encode().ljust(self.UPLOAD)
        head = self.HEAD.replace(b"65536", str(len(body)).encode())
        try:
            with connect_from(server, source) as sock:
                sock.sendall(head + body[:self.PIECE])
                for start in range(self.PIECE, len(body), self.PIECE):
                    time.sleep(0.2)
                    sock.sendall(body[start:start + self.PIECE])
                return status_of(read_reply(sock))
        except OSError:
            return None

    def flood(self, server, sources, stats, clients):
        """Keeps up to PER_ADDRESS heads open from each source, reopening
        what the server closes, at most RATE a second for SECONDS; the
        clients start once the listener is full."""
        selector = selectors.DefaultSelector()
        holding = collections.Counter()
        owner = {}
        started = False
        next_open = time.monotonic()
        deadline = next_open + self.SECONDS
        try:
            while time.monotonic() < deadline and server.proc.poll() is None:
                now = time.monotonic()
                for source in sources:
                    if next_open > now:
                        break
                    if holding[source] >= self.PER_ADDRESS:
                        continue
                    next_open += 1 / self.RATE
                    try:
                        sock = connect_from(server, source, timeout=5)
                        sock.sendall(self.HEAD)
                    except OSError:
                        stats["closed"] += 1
                        continue
                    stats["opened"] += 1
                    sock.setblocking(False)
                    holding[source] += 1
                    owner[sock] = source
                    selector.register(sock, selectors.EVENT_READ)
                if stats["opened"] >= self.MAX_CONNECTIONS and not started:
                    started = True
                    for client in clients:
                        client.start()
                next_open = max(next_open, now - 1)  # no burst after a stall
                for key, _ in selector.select(timeout=0.005):
                    sock = key.fileobj
                    try:
                        if sock.recv(65536):
                            continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                    selector.unregister(sock)
                    holding[owner.pop(sock)] -= 1
                    sock.close()
                    stats["closed"] += 1
        finally:
            for sock in owner:
                sock.close()
            selector.close()


class SlowClientTest(unittest.TestCase):
    HEADER_MILLIS = 2000

    @classmethod
    def setUpClass(cls):
        cls.server = Server(ini_text(HeaderMillis=cls.HEADER_MILLIS, IdleMillis=60000,
                                     MinBodyBytesPerSecond=1000))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def post_head(self, length):
        return (f"POST {SOAP_PATH} HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                f"SOAPAction: \"{GET_ACTION}\"\r\nContent-Length: {length}\r\n\r\n").encode()

    def test_a_body_below_the_least_rate_is_cut(self):
        # 2,000 bytes at 1,000 a second may take a few seconds of grace and
        # two more; at 100 a second they would take 20.
        body = ban_list_body([7]).encode().ljust(2000)
        with self.server.connect() as sock:
            sock.sendall(self.post_head(len(body)))
            sent = 0
            cut = False
            give_up = time.monotonic() + 40
            while sent < len(body) and time.monotonic() < give_up:
                try:
                    sock.sendall(body[sent:sent + 50])
                except OSError:
                    cut = True
                    break
                sent += 50
                time.sleep(0.5)
            reply = b"" if cut else read_reply(sock)
            self.assertEqual(reply, b"", "a trickled body was served")
            self.assertLess(sent, len(body), "the whole trickled body was taken")

    def test_a_body_at_a_fair_rate_is_served(self):
        body = ban_list_body([7]).encode()
        with self.server.connect() as sock:
            sock.sendall(self.post_head(len(body)) + body[:100])
            time.sleep(1)
            sock.sendall(body[100:])
            reply = read_reply(sock)
            self.assertEqual(status_of(reply), 200, reply)

    def test_the_header_time_runs_from_the_accept(self):
        # Silent for most of the header time, then a header that would
        # arrive in time if its time ran from its first byte.
        header = b"GET /version.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        with self.server.connect() as sock:
            time.sleep(0.8 * self.HEADER_MILLIS / 1000)
            pause = 0.6 * self.HEADER_MILLIS / 1000 / len(header)
            try:
                for i in range(len(header)):
                    sock.sendall(header[i:i + 1])
                    time.sleep(pause)
                reply = read_reply(sock)
            except OSError:
                reply = b""
            self.assertEqual(reply, b"", "a header later than its time was served")


class StartUpTest(unittest.TestCase):
    def test_an_unknown_key_stops_the_start_naming_the_nearest(self):
        rows = [
            # (the key as written, the key it names)
            ("AutoBanReporter", "AutoBanReporters"),
            ("maxconnectionsperadress", "MaxConnectionsPerAddress"),
        ]
        for key, nearest in rows:
            with self.subTest(key=key):
                server = Server(ini_text(**{key: 3}), wait=False)
                try:
                    self.assertEqual(server.wait_exit(SERVER_WAIT * 2), 1, server.output)
                    self.assertEqual(server.errors.count("\n"), 1, server.errors)
                    self.assertIn(f"Unknown key {key} ", server.errors)
                    self.assertIn(f"did you mean {nearest}?", server.errors)
                finally:
                    server.stop()

    def test_the_database_files_are_the_owners_alone(self):
        old_mask = os.umask(0o022)
        try:
            server = Server(ini_text())
        finally:
            os.umask(old_mask)
        with server:
            # The set-up link is written before it is shown: the journals
            # exist by then.
            server.setup_url()
            for suffix in ("", "-wal", "-shm"):
                with self.subTest(file="morvellan-server.db" + suffix):
                    mode = os.stat(os.path.join(server.cwd, "morvellan-server.db" + suffix))
                    self.assertEqual(stat.S_IMODE(mode.st_mode), 0o600)

    def test_the_open_file_limit_is_raised_or_the_caps_fit_it(self):
        # Only root may raise a hard limit, and only so far: the rows stay
        # below the one this test has.
        ours = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        rows = [
            # (soft, hard, a line that MaxConnections shrank)
            (256, 4096, False),
            (256, 1024, True),
        ]
        for soft, hard, shrank in rows:
            if hard > ours:
                continue
            with self.subTest(soft=soft, hard=hard), \
                    Server(ini_text(MaxConnections=1024, Threads=2),
                           limits={resource.RLIMIT_NOFILE: (soft, hard)}) as server:
                with open(f"/proc/{server.proc.pid}/limits") as f:
                    line = next(x for x in f if x.startswith("Max open files"))
                raised = int(line.split()[3])
                said = "MaxConnections is" in server.output
                self.assertEqual(said, shrank, server.output)
                if shrank:
                    self.assertEqual(raised, hard)
                    self.assertIn(f"limited to {hard}", server.output)
                else:
                    self.assertGreaterEqual(raised, 2 * 1024)
                self.assertEqual(ask_once(server), 200)


if __name__ == "__main__":
    unittest.main()
