"""Faults from outside while the real tool runs: the game killed under it,
a ban service or update server that is down, silent or slow, the host's
tool vanishing in the middle of an exchange, and the tool itself killed
while it holds blocks.

Every wait is bounded. The fixture servers that misbehave never end an
exchange by themselves (they hold or trickle until the client hangs up), so
an answer at all proves that the tool's own limits ended it; the times are
printed, not asserted. After every scenario the tool's nftables table holds
no block it should have lifted.

The whole file runs in namespaces of its own (sandbox): loopback, the
nftables tables and the process ids are the test's alone. The host's tool
of the peer scenarios lives in a further network namespace that the test
creates and removes. Needs root, ip(8) and nftables; skips otherwise.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import uuid

import sandbox
from fakegame import FakeGame
from fixtures import (ADMIN_PORT, BOB, CAROL, GAME_PORT, HEADER, HTTP_PORT, LOCAL, SANITIZER_MARKS,
                      BanServiceFixture, action_link, blocked, fail_if_other_games, firewall_state,
                      free_port, get, nft_table, poll, read_to_end, result_message)
from netns import program
from toolrun import Tool
from waits import PATIENCE

sandbox.enter()

# Blocks are lifted right after the line that says the game is gone.
LIFT_PATIENCE = 30.0
# How long a misbehaving fixture holds a connection at most. Far beyond any
# limit of the tool's own, so that only the tool can end an exchange.
HOLD = 300.0


def run(*args, check=True):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=check, timeout=60)


def why_not_runnable():
    if not sandbox.inside():
        return "needs the sandbox (root): the test owns the firewall table and the ports"
    for needed in ("ip", "nft"):
        if shutil.which(needed) is None:
            return f"needs {needed}(8)"
    probe = "mvflt-probe-" + uuid.uuid4().hex[:6]
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        return "cannot create network namespaces"
    try:
        r = run("ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe", check=False)
        if r.returncode != 0:
            return "no nftables in the kernel: " + r.stderr.strip()
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


SKIP_REASON = why_not_runnable()


# --- the tool ---------------------------------------------------------------

def start_tool(**keys):
    values = {"HttpPort": str(HTTP_PORT), "AdminPort": str(ADMIN_PORT), "CheckForUpdates": "0"}
    values.update(keys)
    return Tool(ini="[Morvellan]\n" + "".join(f"{k}={v}\n" for k, v in values.items()))


def release(tool):
    """Ends the tool if it still runs and frees what the test held of it;
    returns None for the caller's reference."""
    if tool is not None:
        tool.stop()
    return None


def wait_count(tool, text, count, timeout=PATIENCE):
    """Waits until `text` was printed `count` times; returns the index past
    the last one."""
    at = 0
    for _ in range(count):
        at = tool.wait_for(text, timeout, at)
    return at


def exit_tool(tool):
    """"exit", then the Enter that the exit path waits for; the seconds from
    "exit" to the end of the process, and its exit code."""
    started = time.monotonic()
    at = len(tool.output)
    tool.send("exit")
    tool.wait_for("Press enter to exit..\n", PATIENCE, at)
    tool.send("")
    code = tool.wait_exit(PATIENCE)
    return time.monotonic() - started, code


def proc_figures(pid):
    """(threads, open descriptors) of a process."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def fetch(target, timeout=PATIENCE):
    """One request to the tool's web port: (status, body, seconds). The
    status is None when the tool closed without an answer."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(get(target))
        data = read_to_end(s)
    seconds = time.monotonic() - started
    match = HEADER.match(data)
    if match is None:
        return None, data.decode("latin-1"), seconds
    return match.group("status").decode(), data[match.end():].decode("latin-1"), seconds


def admin_exchange(request):
    """One request to the tool's admin port from loopback; the whole reply."""
    with socket.create_connection(("127.0.0.1", ADMIN_PORT), timeout=PATIENCE) as s:
        s.settimeout(PATIENCE)
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk


def vote_as_host(host_id, target):
    """The hosting player registers with his own tool and votes; the
    tool's answer text."""
    key = None

    def registered():
        nonlocal key
        reply = admin_exchange(b"ZOLK" + struct.pack("<hhQ", 4, 8, host_id))
        if reply[:8] == b"ZOLK" + struct.pack("<hh", 4, 4) and len(reply) == 12:
            key = struct.unpack("<I", reply[8:12])[0]
        return key is not None

    poll(registered, "a registration with the host's own tool")
    reply = admin_exchange(b"ZOLK" + struct.pack("<hhIIQQ", 5, 24, key, 0, host_id, target))
    return reply[8:].decode("latin-1")


class PagePoller:
    """Asks for the status page four times a second on a thread of its own
    and notes every request that did not get the page."""

    def __init__(self):
        self.answers = 0
        self.problems = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                status, _, _ = fetch("/")
                if status == "200 OK":
                    self.answers += 1
                else:
                    self.problems.append(status)
            except OSError as e:
                self.problems.append(repr(e))
            self._stop.wait(0.25)

    def finish(self):
        """False when a request is still hanging."""
        self._stop.set()
        self._thread.join(PATIENCE + 10)
        return not self._thread.is_alive()


# --- misbehaving servers ------------------------------------------------------

class StallServer:
    """A server on loopback that reads one request head and never finishes
    its answer: "silent" says nothing, "trickle" sends a header that
    announces a long body and then one byte every quarter second. A
    connection ends only when the client hangs up (or after HOLD)."""

    def __init__(self, mode, head):
        self.mode = mode
        self.head = head
        self.connections = []  # (request head, Event set when the client hung up)
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.5)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        hung_up = threading.Event()
        end = time.monotonic() + HOLD
        with conn:
            conn.settimeout(0.25)
            request = b""
            try:
                while b"\r\n\r\n" not in request and time.monotonic() < end:
                    try:
                        piece = conn.recv(4096)
                    except socket.timeout:
                        continue
                    if not piece:
                        return  # a probe that only connected
                    request += piece
                with self._cond:
                    self.connections.append((request, hung_up))
                    self._cond.notify_all()
                if self.mode == "trickle":
                    conn.sendall(self.head)
                while time.monotonic() < end and not self._stop.is_set():
                    if self.mode == "trickle":
                        conn.sendall(b" ")
                    try:
                        if conn.recv(4096) == b"":
                            break
                    except socket.timeout:
                        pass
            except OSError:
                pass
            if time.monotonic() < end and not self._stop.is_set():
                hung_up.set()

    def wait_request(self, needle, count=1):
        """The `count`th request whose head contains `needle`."""
        deadline = time.monotonic() + PATIENCE
        with self._cond:
            while True:
                found = [c for c in self.connections if needle in c[0]]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no request with {needle!r}: {self.connections}")
                self._cond.wait(min(left, 0.5))

    def close(self):
        self._stop.set()
        self._thread.join(10)
        self._sock.close()


class Blackhole:
    """A loopback port whose packets are dropped, as a host that is down
    would: a connection attempt is never answered."""

    TABLE = "mvfaults"

    def __init__(self):
        self.port = free_port()
        rules = (f"table inet {self.TABLE} {{\n chain input {{\n"
                 f"  type filter hook input priority -10; policy accept;\n"
                 f"  tcp dport {self.port} drop\n }}\n}}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True, timeout=60)

    def close(self):
        run("nft", "delete", "table", "inet", self.TABLE, check=False)


TRICKLE_HEAD = {
    "ban": (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
            b"Content-Length: 100000\r\n\r\n<?xml"),
    "update": b"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n1",
}


def misbehaving(kind, mode):
    """(port, server or None, clean-up) for a server that is `mode`:
    blackholed, silent or trickle."""
    if mode == "blackholed":
        hole = Blackhole()
        return hole.port, None, hole.close
    server = StallServer(mode, TRICKLE_HEAD[kind])
    return server.port, server, server.close


# --- the tests ----------------------------------------------------------------

class FaultTest(unittest.TestCase):
    def setUp(self):
        fail_if_other_games(self)
        # No table of an earlier run stays to confuse the checks.
        run("nft", "delete", "table", "inet", "morvellan", check=False)
        self.tool = None

    def tearDown(self):
        release(self.tool)

    def assertNoSanitizerReport(self, tool):
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, tool.output)

    def assertNoBlockLeft(self, what):
        poll(lambda: "@p" not in nft_table(), f"no block left {what}", LIFT_PATIENCE,
             detail=lambda: firewall_state(self.tool))

    def hosting_game(self):
        """A game where the local player hosts, Bob and Carol play."""
        game = FakeGame()
        game.local_id(LOCAL)
        game.server(18, "Faults")
        game.join(0, LOCAL, "10.0.0.1", GAME_PORT, "Me")
        game.join(4, BOB, "10.0.0.2", GAME_PORT, "Bob")
        game.join(9, CAROL, "10.0.0.3", GAME_PORT, "Carol")
        game.host("10.0.0.1", GAME_PORT)
        return game


class GatedBanService(BanServiceFixture):
    """The ban service fixture, whose answers can be held back at a gate."""

    def __init__(self):
        super().__init__()
        self.gate = threading.Event()
        self.gate.set()
        self.held = threading.Event()
        fixture = self
        base = self.server.RequestHandlerClass

        class Gated(base):
            def do_POST(self):
                if not fixture.gate.is_set():
                    fixture.held.set()
                    fixture.gate.wait(PATIENCE)
                super().do_POST()

        self.server.RequestHandlerClass = Gated


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class GameKilledWhileHosting(FaultTest):
    """Bob is banned; the local player hosts, so the tool blocks him."""

    def setUp(self):
        super().setUp()
        self.service = GatedBanService()
        self.service.banned = {BOB}
        self.addCleanup(self.service.close)

    def test_killed_game_lifts_the_blocks_and_the_next_game_is_found(self):
        self.tool = start_tool(OverrideHost=f"127.0.0.1:{self.service.port}")
        self.tool.wait_for("BanService is streaming\n", PATIENCE)
        pages = PagePoller()

        # Moments of the kill: while the first ban list is being asked (its
        # answer, and so the block, comes after the game is gone); with the
        # ban block in place; with a vote block beside it; at once after the
        # game was found.
        moments = ("ban list outstanding", "ban block in place", "vote block in place",
                   "just found")
        for n, moment in enumerate(moments, start=1):
            with self.subTest(moment=moment):
                if moment == "ban list outstanding":
                    self.service.gate.clear()
                game = self.hosting_game()
                try:
                    wait_count(self.tool, "Game found..\n", n)
                    if moment == "ban list outstanding":
                        self.assertTrue(self.service.held.wait(PATIENCE), "no ban list asked")
                    elif moment == "ban block in place":
                        poll(lambda: blocked("10.0.0.2"), "the block of the banned player")
                    elif moment == "vote block in place":
                        self.assertEqual(vote_as_host(LOCAL, CAROL), "Votekick successful")
                        poll(lambda: blocked("10.0.0.3") and blocked("10.0.0.2"),
                             "the vote block beside the ban block")
                finally:
                    game.proc.send_signal(signal.SIGKILL)
                    game.close()
                self.service.gate.set()
                wait_count(self.tool, "Game is no longer running..\n", n)
                self.assertNoBlockLeft(f"after the game was killed ({moment})")
                self.assertIsNone(self.tool.proc.poll())

        # A new game after all that is found and enforced as the first was.
        game = self.hosting_game()
        try:
            wait_count(self.tool, "Game found..\n", len(moments) + 1)
            poll(lambda: blocked("10.0.0.2"), "the block in the game after the kills")
            self.assertFalse(blocked("10.0.0.3"))
        finally:
            game.exit()
        wait_count(self.tool, "Game is no longer running..\n", len(moments) + 1)
        self.assertNoBlockLeft("after the last game ended")

        self.assertTrue(pages.finish(), "a status page request hung")
        self.assertEqual(pages.problems, [])
        self.assertGreater(pages.answers, 0)
        seconds, code = exit_tool(self.tool)
        self.assertEqual(code, 0, self.tool.output[-8000:])
        self.assertNotIn("@p", nft_table())
        self.assertNoSanitizerReport(self.tool)
        print(f"\ngame killed {len(moments)} times; {pages.answers} pages answered meanwhile; "
              f"exit took {seconds:.2f} s", file=sys.stderr)

    def test_tool_killed_with_a_ban_block_is_cleared_by_the_next_start(self):
        with self.hosting_game() as game:
            self.tool = start_tool(OverrideHost=f"127.0.0.1:{self.service.port}")
            poll(lambda: blocked("10.0.0.2"), "the block of the banned player")
            self.tool.proc.send_signal(signal.SIGKILL)
            self.tool.wait_exit(PATIENCE)
            release(self.tool)
            # Nobody lifted it; the kernel would, at its own time-out.
            table = nft_table()
            self.assertRegex(table, r"10\.0\.0\.2 timeout \d+m")
            self.assertTrue(blocked("10.0.0.2"))

            # The next start clears the stale table before anything else;
            # Bob is no longer banned, so nothing is blocked again.
            self.service.banned = set()
            asked = len(self.service.requests)
            self.tool = start_tool(OverrideHost=f"127.0.0.1:{self.service.port}")
            self.tool.wait_for("Web interface located at", PATIENCE)
            self.assertFalse(blocked("10.0.0.2"), nft_table())
            self.tool.wait_for("Game found..\n", PATIENCE)
            poll(lambda: len(self.service.requests) > asked, "a new ban list")
            self.assertNotIn("@p", nft_table())
            _, code = exit_tool(self.tool)
            self.assertEqual(code, 0, self.tool.output[-8000:])
            self.assertNoSanitizerReport(self.tool)
            del game


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class BanServiceFaults(FaultTest):
    """The local player hosts, so the monitor's ban-list exchange meets the
    fault as well as the user's report."""

    def test_report_console_and_exit_stay_bounded(self):
        figures = []
        for mode in ("blackholed", "silent", "trickle"):
            with self.subTest(mode=mode):
                port, server, clean_up = misbehaving("ban", mode)
                self.addCleanup(clean_up)
                with self.hosting_game() as game:
                    self.tool = start_tool(OverrideHost=f"127.0.0.1:{port}")
                    self.tool.wait_for("Game found..\n", PATIENCE)
                    if server is not None:
                        server.wait_request(b"GetBanList")

                    # The page and the console answer while the monitor's
                    # exchange is stuck.
                    status, _, _ = fetch("/")
                    self.assertEqual(status, "200 OK")
                    self.tool.send("plist")
                    self.tool.wait_for(f"9\t{CAROL} Carol\n", PATIENCE)

                    status, body, report_seconds = fetch(action_link(fetch("/")[1], "report", BOB))
                    self.assertEqual(status, "200 OK")
                    self.assertEqual(result_message(body), "Report failed unexpectedly")
                    if server is not None:
                        # The tool gave up; the server would have held on.
                        _, hung_up = server.wait_request(b"AddInfraction")
                        self.assertTrue(hung_up.wait(PATIENCE), "the tool never hung up")
                    self.assertNotIn("@p", nft_table())

                    # "exit" while a report is outstanding.
                    outcome = {}
                    carol = action_link(fetch("/")[1], "report", CAROL)
                    reporter = threading.Thread(
                        target=lambda: outcome.update(page=fetch(carol)),
                        daemon=True)
                    reporter.start()
                    at = self.tool.wait_for(f"Reporting {CAROL}..\n", PATIENCE)
                    if server is not None:
                        server.wait_request(b"AddInfraction", 2)
                    exit_seconds, code = exit_tool(self.tool)
                    self.assertEqual(code, 0, self.tool.output[-8000:])
                    reporter.join(PATIENCE)
                    self.assertFalse(reporter.is_alive(), "the report request hung")
                    if server is not None:
                        # The process ended before its own limit ended the
                        # exchange: exit did not wait for the ban service.
                        self.assertNotIn("Report failed", self.tool.output[at:])
                    self.assertNotIn("@p", nft_table())
                    self.assertNoSanitizerReport(self.tool)
                    self.tool = release(self.tool)
                    del game
                figures.append(f"{mode}: report answered in {report_seconds:.2f} s, "
                               f"exit took {exit_seconds:.2f} s")
        print("\nban service " + "; ".join(figures), file=sys.stderr)


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class UpdateServerFaults(FaultTest):
    """Cases the update check's own tests leave out: a server that never
    answers the connection, one that trickles its reply."""

    def test_start_up_goes_on(self):
        figures = []
        for mode, line in (("blackholed", "Error finding version server..\n"),
                           ("trickle", "Error retrieving version information..\n")):
            with self.subTest(mode=mode):
                port, server, clean_up = misbehaving("update", mode)
                self.addCleanup(clean_up)
                started = time.monotonic()
                self.tool = start_tool(OverrideHost=f"127.0.0.1:{port}", CheckForUpdates="1")
                self.tool.wait_for("Web interface located at", PATIENCE)
                web_seconds = time.monotonic() - started
                self.tool.wait_for("Checking version..\n" + line, PATIENCE)
                check_seconds = time.monotonic() - started
                if server is not None:
                    request, hung_up = server.wait_request(b"GET /version.txt")
                    self.assertTrue(hung_up.wait(PATIENCE), "the tool never hung up")
                self.tool.send("plist")
                self.tool.wait_for("##\tCommunity ID", PATIENCE)
                status, _, _ = fetch("/")
                self.assertEqual(status, "200 OK")
                exit_seconds, code = exit_tool(self.tool)
                self.assertEqual(code, 0, self.tool.output[-8000:])
                self.assertNoSanitizerReport(self.tool)
                self.tool = release(self.tool)
                figures.append(f"{mode}: 'Web interface located at' after {web_seconds:.2f} s, "
                               f"check over after {check_seconds:.2f} s, exit {exit_seconds:.2f} s")
        print("\nupdate server " + "; ".join(figures), file=sys.stderr)


# --- the host's tool vanishing -------------------------------------------------


PEER_SUBNET = "10.233.0"
HOSTESS = 76561198000000011
TARGET = 76561198000000012


class PeerHost:
    """The host's machine: a network namespace linked to the test's own by a
    veth pair, with the stand-in tool on the admin port."""

    def __init__(self, link):
        self.ns = "mvflt-" + uuid.uuid4().hex[:8]
        self.link = link
        self.proc = None
        run("ip", "netns", "add", self.ns)
        try:
            run("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0",
                "netns", self.ns)
            run("ip", "addr", "add", f"{PEER_SUBNET}.1/24", "dev", link)
            run("ip", "link", "set", link, "up")
            run("ip", "-n", self.ns, "addr", "add", f"{PEER_SUBNET}.2/24", "dev", "eth0")
            run("ip", "-n", self.ns, "link", "set", "eth0", "up")
            run("ip", "-n", self.ns, "link", "set", "lo", "up")
            self.lines = []
            self._cond = threading.Condition()
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", self.ns, *program("host_standin", ADMIN_PORT)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
            self.wait_line("listening")
        except BaseException:
            self.remove()
            raise

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, line, after=0):
        """Waits for `line` at or after index `after`; returns its index."""
        deadline = time.monotonic() + PATIENCE
        with self._cond:
            while line not in self.lines[after:]:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the host never saw {line!r}: {self.lines}")
                self._cond.wait(min(left, 0.5))
            return self.lines.index(line, after)

    def mode(self, mode):
        at = len(self.lines)
        self.proc.stdin.write(mode + "\n")
        self.proc.stdin.flush()
        self.wait_line("mode " + mode, at)

    def cut_and_kill(self):
        """The machine goes: first the cable, so nothing it does on its way
        out (a FIN, a reset) reaches anyone, then the process and the
        namespace."""
        run("ip", "link", "del", self.link, check=False)
        self.remove()

    def remove(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(PATIENCE)
            self._reader.join(10)
            for stream in (self.proc.stdin, self.proc.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
        run("ip", "link", "del", self.link, check=False)
        run("ip", "netns", "del", self.ns, check=False)


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class HostToolVanishes(FaultTest):
    LINK = "mvflt0"

    def setUp(self):
        super().setUp()
        self.host = PeerHost(self.LINK)
        self.addCleanup(lambda: self.host.remove())

    def votekick(self):
        status, body, seconds = fetch(action_link(fetch("/")[1], "votekick", TARGET))
        self.assertEqual(status, "200 OK")
        return result_message(body), seconds

    def test_votes_answer_and_the_finder_goes_on(self):
        host_address = f"{PEER_SUBNET}.2"
        with FakeGame() as game:
            game.local_id(LOCAL)
            game.server(18, "Faults")
            game.join(0, HOSTESS, host_address, GAME_PORT, "Hostess")
            game.join(1, LOCAL, f"{PEER_SUBNET}.1", GAME_PORT, "Me")
            game.join(2, TARGET, f"{PEER_SUBNET}.3", GAME_PORT, "Target")
            game.host(host_address, GAME_PORT)
            self.tool = start_tool(BanStreaming="0")
            self.tool.wait_for("Game found..\n", PATIENCE)
            self.host.wait_line("register")
            poll(lambda: f'href="/votekick?{TARGET}&' in fetch("/")[1],
                 "a kick link on the page")
            # Warm up: one vote answered, so the web server's handler thread
            # is there in the idle figures.
            self.assertEqual(self.votekick()[0], "Votekick successful")
            pid = self.tool.proc.pid
            idle_threads, idle_fds = proc_figures(pid)

            figures = []
            for mode in ("cut-header", "cut-text", "mute", "vanished"):
                with self.subTest(mode=mode):
                    self.host.mode("mute" if mode == "vanished" else mode)
                    at = len(self.host.lines)
                    if mode == "vanished":
                        holder = {}
                        voter = threading.Thread(
                            target=lambda: holder.update(answer=self.votekick()), daemon=True)
                        voter.start()
                        self.host.wait_line("vote mute", at)
                        self.host.cut_and_kill()
                        voter.join(PATIENCE + 10)
                        self.assertFalse(voter.is_alive(), "the votekick page hung")
                        message, seconds = holder["answer"]
                        # The machine is back: a new stand-in, found by
                        # the finder of its own accord.
                        self.host = PeerHost(self.LINK)
                        at = 0
                    else:
                        message, seconds = self.votekick()
                        self.host.wait_line("vote " + mode, at)
                    if mode == "mute":
                        # The tool hung up; the host would have held on.
                        self.host.wait_line("hung up", at)
                    # A connection was made, no (whole) text came back.
                    self.assertEqual(message, "")
                    # The link goes on: the poller's next poll reaches the
                    # host; a host that was gone is found again by a ping.
                    self.host.wait_line("ping" if mode == "vanished" else "poll", at)
                    figures.append(f"{mode} {seconds:.2f} s")

            self.host.mode("good")
            # While its machine was gone a whole round of ports went without
            # the host's tool, so the page stopped offering kicks; they come
            # back once the finder has its answer from the new stand-in.
            poll(lambda: f'href="/votekick?{TARGET}&' in fetch("/")[1],
                 "the kick link back on the page")
            self.assertEqual(self.votekick()[0], "Votekick successful")
            self.host.wait_line("poll")

            # Nothing piled up: descriptors back to the idle figure; at most
            # one handler thread more (a request may start one while the
            # previous handler finishes).
            poll(lambda: proc_figures(pid)[1] <= idle_fds, "descriptors back to idle",
                 detail=lambda: f"idle {idle_fds}, now {os.listdir(f'/proc/{pid}/fd')}")
            poll(lambda: proc_figures(pid)[0] <= idle_threads + 1, "threads back to idle",
                 detail=lambda: f"idle {idle_threads}, now {proc_figures(pid)[0]}")
            threads, fds = proc_figures(pid)
            seconds, code = exit_tool(self.tool)
            self.assertEqual(code, 0, self.tool.output[-8000:])
            self.assertNoSanitizerReport(self.tool)
            print(f"\nvotekick answered with the host's tool: " + ", ".join(figures)
                  + f"; threads {idle_threads} -> {threads}, descriptors {idle_fds} -> {fds}",
                  file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
