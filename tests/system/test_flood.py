"""Floods of idle, slow and malformed connections against the real tool.

AdminPortFlood (the tool hosts the simulated match, so its admin port is open):
  - idle flood: 1,000 connections held open, a third sending nothing, a
    third half a header ("ZO", or 5 of its 8 bytes), a third a whole header
    that announces a payload which never comes. Meanwhile a real peer at
    127.0.0.2 (the address the game shows for him) pings, polls, registers
    and votes, and each answer is checked byte for byte. The answer times
    are printed; in the plain build each must come well inside the peer's
    own give-up time for an exchange (5 s), under sanitizers only the
    answers count.
  - malformed flood: 10,000 peer messages from a fixed seed, sent over
    several parallel connections, one message per connection: intact
    requests, the same cut at every length, wrong magic, unknown types,
    wrong, negative and oversize lengths, garbage after a whole request,
    random bytes. A message that is cut or carries the wrong magic gets no
    answer; an intact ping gets the exact reply; anything else gets either
    nothing or one well-formed reply. Some senders close without reading
    the answer. The tool stays up and answers the next ping.

WebPortFlood (the same tool beside the simulated game, its HTTP port):
  - idle flood: 1,000 connections held open, half of them sending nothing,
    half a request line or a header block that never ends; meanwhile
    headless Chromium is served the status page (its DOM shows the players).
  - malformed flood: 10,000 HTTP requests from a fixed seed: intact
    requests, the same cut at every length, random bytes, broken request
    lines, bad and negative Content-Length, oversize header lines and
    bodies, garbage after a whole request. A cut request gets nothing; an
    intact one gets the exact header lines and a body of the length it
    announces; anything else gets nothing or such an answer. The tool stays
    up and serves the next page.

After each flood the tool's threads (/proc/PID/task) and open descriptors
(/proc/PID/fd) return to what they were before it: the least seen over a
short quiet look (the tool's own host finder briefly opens a connection to
itself every few seconds). Connection threads of the admin port end with
their connection; the web port's handler threads stay for a while after
their last connection and then end, so the wait for them is long.

Answer times, flood durations and the idle figures are printed to stderr.
Everything runs in namespaces of the test's own (sandbox) on loopback;
needs root.
"""

import concurrent.futures
import errno
import os
import random
import resource
import shutil
import socket
import struct
import sys
import time
import unittest

import sandbox
from fakegame import FakeGame
from fixtures import ADMIN_PORT, GAME_PORT, HEADER, HTTP_PORT, chromium_dom
from toolrun import Tool
from waits import PATIENCE

sandbox.enter()

SANITIZED = os.environ.get("MORVELLAN_SANITIZE", "") != ""

IDLE_CONNECTIONS = 1000
# What a flood may cost the tool at most, beyond its idle threads and
# descriptors: the admin server holds twice its 32 readers while dropped
# ones leave, the web server its 64 handlers (twice as many connections
# while dropped ones leave).
ADMIN_HELD = 2 * 32
WEB_HANDLERS = 64
# The tool's own work meanwhile: its host finder's connection to itself (a
# thread to serve it, a descriptor at each end) and a spare.
OWN_WORK = 4
# The web port's time for a whole request (kRequestTimeLimit): a page that
# takes longer came only after the flood's connections had timed out.
WEB_REQUEST_LIMIT = 10.0
MALFORMED = 10_000
PARALLEL = 8
SEED = 20261216
# The peer's own limit for one exchange with the host (kLinkExchangeTimeout).
PEER_GIVES_UP = 5.0

HOST = 76561198000000201
PEER = 76561198000000202
TARGET = 76561198000000203
PEER_ADDRESS = "127.0.0.2"
TARGET_ADDRESS = "127.0.0.3"

CRASH_SIGNS = ("Sanitizer", "runtime error:", "Segmentation fault", "Aborted")


# --- the tool's resources ---------------------------------------------------

def count_entries(pid, what):
    try:
        return len(os.listdir(f"/proc/{pid}/{what}"))
    except FileNotFoundError:
        raise AssertionError(f"the tool (pid {pid}) is gone") from None


def idle_figures(pid, samples=20, pause=0.1):
    """Threads and descriptors of a quiet tool: the least of several looks."""
    threads, fds = [], []
    for _ in range(samples):
        threads.append(count_entries(pid, "task"))
        fds.append(count_entries(pid, "fd"))
        time.sleep(pause)
    return min(threads), min(fds)


def wait_for_idle(test, pid, idle, timeout=PATIENCE):
    """Polls until the tool's threads and descriptors are back at `idle`;
    returns the seconds it took."""
    started = time.monotonic()
    deadline = started + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = (count_entries(pid, "task"), count_entries(pid, "fd"))
        if seen[0] <= idle[0] and seen[1] <= idle[1]:
            return time.monotonic() - started
        time.sleep(0.2)
    test.fail(f"threads and descriptors stayed at {seen}, idle was {idle}")


def assert_bounded(test, pid, idle, threads, fds):
    seen = (count_entries(pid, "task"), count_entries(pid, "fd"))
    test.assertLessEqual(seen[0], idle[0] + threads + OWN_WORK, "threads during the flood")
    test.assertLessEqual(seen[1], idle[1] + fds + OWN_WORK, "descriptors during the flood")


def raise_file_limit(test, needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        test.skipTest(f"needs {needed} file handles")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))


def assert_still_up(test, tool):
    test.assertIsNone(tool.proc.poll(), f"the tool ended:\n{tool.output[-3000:]}")
    for sign in CRASH_SIGNS:
        test.assertNotIn(sign, tool.output)


# --- talking to the tool ----------------------------------------------------

def connect(port, source=None, timeout=PATIENCE):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.settimeout(timeout)
    return s


def refused(error):
    """The tool closed or reset the connection: an answer, not a failure.
    A time-out is not one of these."""
    return isinstance(error, (ConnectionResetError, BrokenPipeError)) or \
        error.errno == errno.ENOTCONN


def read_to_end(s):
    """Everything until the tool closes; a reset counts as the end."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError as e:
            if not refused(e):
                raise
            return data
        if not chunk:
            return data
        data += chunk


def exchange(port, request, source=None, read_answer=True):
    """Sends the request, ends the sending side and reads the answer. A tool
    that closes before taking everything may reset the connection: the
    answer is then whatever arrived."""
    with connect(port, source) as s:
        try:
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            if not refused(e):
                raise
        if not read_answer:
            # Closed at once with the answer unread: the tool's send meets
            # a reset.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return None
        return read_to_end(s)


def timed(what, timings, call):
    started = time.monotonic()
    result = call()
    timings[what] = time.monotonic() - started
    return result


class IdleFlood:
    """Connections opened one after another and held until closed; each
    sends its prefix (maybe nothing). A send the tool refuses by closing is
    not an error: the flood only has to be there."""

    def __init__(self, port, prefixes):
        self.sockets = []
        try:
            for prefix in prefixes:
                s = connect(port)
                self.sockets.append(s)
                if prefix:
                    try:
                        s.sendall(prefix)
                    except OSError as e:
                        if not refused(e):
                            raise
        except BaseException:
            self.close()
            raise

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_flood(cases, send):
    """Sends every case over PARALLEL connections at a time; returns the
    (case, answer) pairs and the seconds the whole flood took."""
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        answers = list(pool.map(send, cases))
    return list(zip(cases, answers)), time.monotonic() - started


# --- peer messages ----------------------------------------------------------

def peer_header(kind, length, magic=b"ZOLK"):
    return magic + struct.pack("<hh", kind, length)


PING = peer_header(1, 4) + struct.pack("<HH", 0, 0)
POLL = peer_header(1, 4) + struct.pack("<HH", 1, 0)
PONG = peer_header(2, 0)


def register(claimed):
    return peer_header(4, 8) + struct.pack("<Q", claimed)


def votekick(key, voter, target):
    return peer_header(5, 24) + struct.pack("<IIQQ", key, 0, voter, target)


def text_reply(text):
    return peer_header(3, len(text)) + text.encode()


def well_formed_peer_reply(data):
    """One whole reply of the kinds the host sends, nothing after it."""
    if len(data) < 8 or data[:4] != b"ZOLK":
        return False
    kind, length = struct.unpack("<hh", data[4:8])
    rest = data[8:]
    if kind == 2 and length == 0:
        return rest == b""
    if kind == 2 and length == 4:
        if len(rest) < 8 or struct.unpack("<H", rest[:2])[0] != 1:
            return False
        count = struct.unpack("<H", rest[2:4])[0]
        return len(rest) == 8 + 16 * count
    if kind == 3:
        return 0 <= length <= 512 and len(rest) == length
    if kind == 4:
        return length == 4 and len(rest) == 4 and rest != b"\0\0\0\0"
    return False


def malformed_peer_messages(count, rng):
    """(bytes, expectation) pairs: "nothing", "any" (nothing or one
    well-formed reply), or the exact reply."""
    intact = [PING, POLL, register(HOST), register(PEER), register(0), register(12345),
              votekick(0, PEER, TARGET), votekick(rng.getrandbits(32), PEER, TARGET),
              votekick(1, PEER, PEER), votekick(7, 0, 0)]
    cases = []
    # Every request cut at every length short of whole.
    for message in intact:
        for cut in range(len(message)):
            cases.append((message[:cut], "nothing"))
    makers = [
        lambda: (PING, PONG),
        lambda: (rng.choice(intact), "any"),
        # Wrong magic, with or without the rest of a good request.
        lambda: (bytes(rng.getrandbits(8) for _ in range(4)).replace(b"Z", b"z")
                 + rng.choice(intact)[4:], "nothing"),
        lambda: (rng.choice([b"zolk", b"ZOLk", b"KLOZ", b"\0\0\0\0", b"GET "])
                 + rng.choice(intact)[4:], "nothing"),
        # Types no request has.
        lambda: (peer_header(rng.choice([0, 2, 3, 6, 99, -1, -32768, 32767]),
                             rng.choice([0, 4, 8, 24])) + bytes(24), "any"),
        # Lengths that do not fit the type: short, long, negative, oversize.
        lambda: (peer_header(rng.choice([1, 4, 5]),
                             rng.choice([-1, -4, -32768, 0, 3, 7, 9, 23, 25, 512, 513, 32767]))
                 + bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 64))), "any"),
        # A header announcing more than a peer may send, and then sending it.
        lambda: (peer_header(rng.choice([1, 3, 4, 5]), rng.choice([513, 4096, 32767]))
                 + bytes(rng.randrange(0, 8192)), "any"),
        # Garbage after a whole request.
        lambda: (rng.choice(intact) + bytes(rng.getrandbits(8)
                                            for _ in range(rng.randrange(1, 600))), "any"),
        # Only random bytes.
        lambda: (bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 600))), "any"),
        # The right magic, then random bytes.
        lambda: (b"ZOLK" + bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 64))),
                 "any"),
    ]
    while len(cases) < count:
        cases.append(rng.choice(makers)())
    rng.shuffle(cases)
    return cases[:count]


# --- HTTP requests ----------------------------------------------------------

HTTP_ANSWER = HEADER  # the one header the web server sends


def well_formed_http_answer(data):
    m = HTTP_ANSWER.match(data)
    return m is not None and int(m.group("length")) == len(data) - m.end()


def http_get(target, headers="Host: localhost:3060\r\n"):
    return f"GET {target} HTTP/1.1\r\n{headers}\r\n".encode()


def malformed_http_requests(count, rng):
    """(bytes, expectation) pairs: "nothing", "any" (nothing or one
    well-formed answer) or "answer" (a well-formed answer)."""
    answered = [
        http_get("/"),
        http_get("/", "Host: localhost:3060\r\nUser-Agent: flood\r\nAccept: */*\r\n"),
        http_get("/anything?x=1"),
        http_get("/", "Host: evil.example\r\n"),
        b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\nhello=world",
    ]
    # While the game runs the icon is answered with nothing at all.
    intact = answered + [http_get("/favicon.ico")]
    cases = []
    for message in intact:
        for cut in range(len(message)):
            cases.append((message[:cut], "nothing"))

    # Oversize header lines and bodies, announced and sent: a few suffice.
    for _ in range(count // 100):
        cases.append((b"GET / HTTP/1.1\r\nX-Big: " + b"a" * rng.randrange(66_000, 70_000)
                      + b"\r\n\r\n", "nothing"))
        cases.append((b"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + b"b" * 70_000,
                      "any"))

    def junk(low, high):
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(low, high)))

    def printable(low, high):
        return bytes(rng.randrange(32, 127) for _ in range(rng.randrange(low, high)))

    makers = [
        lambda: (rng.choice(answered), "answer"),
        lambda: (http_get("/favicon.ico"), "nothing"),
        lambda: (junk(0, 600), "any"),
        lambda: (junk(0, 200) + b"\r\n\r\n", "any"),
        lambda: (printable(0, 300) + b"\r\n\r\n", "any"),
        # Broken request lines.
        lambda: (rng.choice([b"GET /\r\n\r\n", b"GET\r\n\r\n", b"\r\n\r\n", b" / HTTP/1.1\r\n\r\n",
                             b"GET  / HTTP/1.1\r\n\r\n", b"GET / HTTP/1.1 x\r\n\r\n",
                             b"GET / HTTP/1.1\n\n", b"GET / HTTP/1.1\r\r\n\r\n",
                             b"GET / HTTP/1.1\r\nHost:localhost\r\n\r\n",
                             b"GET / HTTP/1.1\r\n: empty\r\n\r\n",
                             b"GET /\0 HTTP/1.1\r\n\r\n"]), "any"),
        # Content-Length: negative, huge, not a number, more than is sent.
        lambda: ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n".format(
            rng.choice(["-1", "-2147483648", "2147483648", "99999999999999999999", "abc",
                        "1e3", "", " 5", "0x10", "65537", "100"])).encode() + junk(0, 50),
                 "any"),
        lambda: (b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: -5\r\n\r\nabcde",
                 "any"),
        # A very long target, many headers.
        lambda: (http_get("/" + "x" * rng.randrange(1000, 9000)), "any"),
        lambda: (b"GET / HTTP/1.1\r\n" + b"".join(
            b"H%d: v\r\n" % i for i in range(rng.randrange(100, 3000))) + b"\r\n", "any"),
        # Garbage after a whole request: answered all the same.
        lambda: (rng.choice(answered) + junk(1, 2000), "answer"),
        # A good request with random bytes flipped.
        lambda: (flip(rng, rng.choice(intact)), "any"),
    ]
    while len(cases) < count:
        cases.append(rng.choice(makers)())
    rng.shuffle(cases)
    return cases[:count]


def flip(rng, message):
    data = bytearray(message)
    for _ in range(rng.randrange(1, 4)):
        data[rng.randrange(len(data))] = rng.getrandbits(8)
    return bytes(data)


def meets(expectation, answer, well_formed):
    if expectation == "nothing":
        return answer == b""
    if expectation == "any":
        return answer == b"" or well_formed(answer)
    if expectation == "answer":
        return well_formed(answer)
    return answer == expectation


def check_answers(test, results, well_formed):
    wrong = [(request[:80], expectation, answer[:120]) for (request, expectation), answer
             in results if answer is not None and not meets(expectation, answer, well_formed)]
    test.assertEqual(wrong[:5], [], f"{len(wrong)} of {len(results)} answers are wrong")


# --- the tool beside the simulated game -------------------------------------

def start_match(test):
    """The simulated game, the local player hosting it with two others, and
    the tool beside it; both end with the test."""
    game = FakeGame()
    test.addCleanup(game.exit)
    game.local_id(HOST)
    game.server(18, "Flood")
    game.join(0, HOST, "127.0.0.1", GAME_PORT, "Hostess")
    game.join(1, PEER, PEER_ADDRESS, GAME_PORT, "Peer")
    game.join(2, TARGET, TARGET_ADDRESS, GAME_PORT, "Target")
    game.host("127.0.0.1", GAME_PORT)
    tool = Tool(ini=f"[Morvellan]\nHttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n"
                    "CheckForUpdates=0\nBanStreaming=0\n")
    test.addCleanup(tool.stop)
    tool.wait_for("Server set to: Hostess", PATIENCE)
    # The admin port answers once the tool has seen that the local player
    # hosts.
    deadline = time.monotonic() + PATIENCE
    while exchange(ADMIN_PORT, PING) != PONG:
        if time.monotonic() > deadline:
            test.fail("the admin port never answered a ping")
        time.sleep(0.5)
    return game, tool


@unittest.skipIf(not sandbox.inside(), "needs root: the ports are fixed and 127.0.0.2 is used")
class AdminPortFlood(unittest.TestCase):
    def setUp(self):
        raise_file_limit(self, IDLE_CONNECTIONS + 500)
        self.game, self.tool = start_match(self)
        self.pid = self.tool.proc.pid

    def test_a_peer_is_answered_during_a_flood_of_idle_connections(self):
        idle = idle_figures(self.pid)
        third = IDLE_CONNECTIONS // 3
        prefixes = ([b""] * third
                    + [PING[:2], PING[:5]] * (third // 2)
                    + [peer_header(5, 24), peer_header(4, 8), peer_header(1, 4)]
                    * ((IDLE_CONNECTIONS - 2 * third) // 3 + 1))[:IDLE_CONNECTIONS]
        timings = {}
        with IdleFlood(ADMIN_PORT, prefixes):
            assert_bounded(self, self.pid, idle, ADMIN_HELD, ADMIN_HELD)
            self.assertEqual(timed("ping", timings, lambda: exchange(ADMIN_PORT, PING,
                                                                     PEER_ADDRESS)), PONG)
            poll = timed("poll", timings, lambda: exchange(ADMIN_PORT, POLL, PEER_ADDRESS))
            self.assertTrue(well_formed_peer_reply(poll), poll)
            self.assertEqual(poll[8:12], struct.pack("<HH", 1, 18))
            reply = timed("register", timings,
                          lambda: exchange(ADMIN_PORT, register(PEER), PEER_ADDRESS))
            self.assertEqual(reply[:8], peer_header(4, 4))
            self.assertTrue(well_formed_peer_reply(reply), reply)
            key = struct.unpack("<I", reply[8:12])[0]
            # Two keys handed out: one vote is enough.
            answer = timed("vote", timings, lambda: exchange(
                ADMIN_PORT, votekick(key, PEER, TARGET), PEER_ADDRESS))
            self.assertEqual(answer, text_reply("Votekick successful"))
        print(f"\nadmin port, {IDLE_CONNECTIONS} idle connections: "
              + ", ".join(f"{k} answered in {v:.3f} s" for k, v in timings.items()),
              file=sys.stderr)
        self.tool.wait_for(f"Kicking {TARGET}\n", PATIENCE)
        if not SANITIZED:
            for what, seconds in timings.items():
                self.assertLess(seconds, PEER_GIVES_UP, what)
        took = wait_for_idle(self, self.pid, idle)
        print(f"admin port: back to {idle[0]} threads, {idle[1]} descriptors "
              f"{took:.1f} s after the flood", file=sys.stderr)
        assert_still_up(self, self.tool)

    def test_malformed_messages_get_no_answer_or_a_well_formed_one(self):
        idle = idle_figures(self.pid)
        rng = random.Random(SEED)
        cases = malformed_peer_messages(MALFORMED, rng)
        unread = set(rng.sample(range(len(cases)), len(cases) // 20))
        indexed = list(enumerate(cases))

        def send(item):
            index, (request, _) = item
            return exchange(ADMIN_PORT, request, read_answer=index not in unread)

        results, took = run_flood(indexed, send)
        print(f"\nadmin port: {len(cases)} malformed messages over {PARALLEL} connections "
              f"at a time in {took:.1f} s", file=sys.stderr)
        check_answers(self, [(case, answer) for (_, case), answer in results],
                      well_formed_peer_reply)
        assert_still_up(self, self.tool)
        self.assertEqual(exchange(ADMIN_PORT, PING), PONG)
        self.assertNotIn("Kicking", self.tool.output)
        took = wait_for_idle(self, self.pid, idle)
        print(f"admin port: back to {idle[0]} threads, {idle[1]} descriptors "
              f"{took:.1f} s after the flood", file=sys.stderr)


def status_page(test):
    answer = exchange(HTTP_PORT, http_get("/"))
    test.assertTrue(well_formed_http_answer(answer), answer[:300])
    test.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:300])
    return answer.decode("latin-1")


@unittest.skipIf(not sandbox.inside(), "needs root: the ports are fixed")
class WebPortFlood(unittest.TestCase):
    """Both floods against one tool, so that the long wait for idle handler
    threads to end is paid once."""

    def setUp(self):
        raise_file_limit(self, IDLE_CONNECTIONS + 500)
        self.game, self.tool = start_match(self)
        self.pid = self.tool.proc.pid

    def test_browser_served_during_idle_flood_and_tool_survives_malformed_flood(self):
        browser = shutil.which("chromium")
        idle = idle_figures(self.pid)

        half = IDLE_CONNECTIONS // 2
        prefixes = [b""] * half + ([b"GET / HT"] * 4 + [
            b"GET / HTTP/1.1\r\nHost: localhost:3060\r\n"]) * (half // 5)
        with IdleFlood(HTTP_PORT, prefixes):
            assert_bounded(self, self.pid, idle, WEB_HANDLERS, 2 * WEB_HANDLERS)
            started = time.monotonic()
            self.assertIn("<td>Target</td>", status_page(self))
            request_took = time.monotonic() - started
            started = time.monotonic()
            if browser is not None:
                result = chromium_dom(browser)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                page = result.stdout.decode("utf-8", "replace")
                who = "headless Chromium had the page (browser start included)"
            else:
                page = status_page(self)
                who = "(no chromium installed) a second one"
            took = time.monotonic() - started
            for name in ("Hostess", "Peer", "Target"):
                self.assertIn(f"<td>{name}</td>", page)
        print(f"\nweb port, {IDLE_CONNECTIONS} idle connections: a page request was answered "
              f"in {request_took:.3f} s; {who} in {took:.2f} s", file=sys.stderr)
        if not SANITIZED:
            self.assertLess(request_took, WEB_REQUEST_LIMIT)
        assert_still_up(self, self.tool)

        cases = malformed_http_requests(MALFORMED, random.Random(SEED))
        results, took = run_flood(cases, lambda case: exchange(HTTP_PORT, case[0]))
        print(f"web port: {len(cases)} malformed requests over {PARALLEL} connections "
              f"at a time in {took:.1f} s", file=sys.stderr)
        check_answers(self, results, well_formed_http_answer)
        assert_still_up(self, self.tool)
        self.assertIn("<td>Target</td>", status_page(self))

        # Handler threads stay a while after their last connection.
        took = wait_for_idle(self, self.pid, idle)
        print(f"web port: back to {idle[0]} threads, {idle[1]} descriptors "
              f"{took:.1f} s after the floods", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
