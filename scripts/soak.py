"""The soak driver behind scripts/soak: the real tool beside the simulated
game for a bounded time, with churn, sampled and checked. Python 3 standard
library only; run it through scripts/soak, which builds the binaries and
puts this process into namespaces of its own (it must be the first process
of a fresh network and PID namespace: it owns the fixed ports, the players'
addresses 10.77.x.y and the nftables table it inspects).
"""

import argparse
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no compiled files left in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))

import sandbox  # noqa: E402  (the namespaces are ours already: enter() only marks them)
from fakegame import FakeGame, FakeGameError  # noqa: E402
from fixtures import BanServiceFixture, action_link  # noqa: E402
from toolrun import Tool  # noqa: E402

HTTP_PORT = 3060
ADMIN_PORT = 3062            # the tool's own; the other host's tool answers on 3061
REMOTE_ADMIN_PORT = 3061
# The players' addresses: a range that this namespace routes to itself
# (`ip route add local`), so that every player's tool can send from its own
# address. Loopback addresses would not do: the tool never blocks those.
PLAYER_NET = "10.77.0.0/16"
LOCAL_ID = 76561198000000001
LOCAL_ADDRESS, LOCAL_PORT = "10.77.0.1", 28960
REMOTE_ID = 76561198000000002
REMOTE_ADDRESS, REMOTE_PORT = "10.77.0.5", 28961
# What the other host's tool, a hostile one, claims in every poll reply:
# one vote needed and this many against every player present.
HOSTILE_VOTES = 200
OTHER_SLOTS = range(2, 12)   # ten churning players besides the two who may host
MAX_CLIENTS = 18

# Generous bounds: the sanitizer builds are slow and the machine is shared.
# None of them is a speed goal; each only keeps a broken run from hanging.
PATIENCE = 120.0
# After a host change away from the local player, or the game's exit, the
# table must hold no block within this time.
LIFT_BOUND = 30.0

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                   "runtime error:", "ThreadSanitizer:", "AddressSanitizer:", "SUMMARY: ")

# Where the pools end. Base threads: console, admin accept loop, web accept
# loop, vote poller, game monitor, host finder (+2 for sanitizer runtimes).
BASE_THREADS = 8
MAX_WEB_HANDLERS = 64       # web/web_server.h kMaxWebHandlers
MAX_ADMIN_THREADS = 2 * 32  # peer/admin_server.h: twice kMaxAdminConnections
THREAD_BOUND = BASE_THREADS + MAX_WEB_HANDLERS + MAX_ADMIN_THREADS
# Descriptors: 3 standard, 2 listeners, the nftables socket, the game's
# memory handle and /proc walks, plus one per pooled connection.
FD_BOUND = 16 + MAX_WEB_HANDLERS + MAX_ADMIN_THREADS
# "Flat": the largest value of the last third of the post-warm-up samples
# is at most the largest of the first third plus this tolerance.
RSS_TOLERANCE_FRACTION = 0.10
RSS_TOLERANCE_KIB = 4096
THREAD_TOLERANCE = 4
FD_TOLERANCE = 8
WARM_UP_FRACTION = 0.20


def log(text):
    print(f"[soak {time.strftime('%H:%M:%S')}] {text}", flush=True)


# --- the nftables table -----------------------------------------------------

def nft_table():
    """The tool's table as text, or None when there is none."""
    r = subprocess.run(["nft", "list", "table", "inet", "morvellan"], capture_output=True,
                       text=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def blocked_addresses(table):
    """Addresses in the table's block sets (each set holds one address)."""
    if not table:
        return []
    return re.findall(r"elements = \{\s*([0-9.]+)", table)


# --- the peer protocol, as the other players' tools speak it ------------------

def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("peer closed")
        data += chunk
    return data


def peer_exchange(source, request, port=ADMIN_PORT):
    """Sends one request to the tool's admin port from `source`; returns
    (type, payload)."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE,
                                  source_address=(source, 0)) as s:
        s.sendall(request)
        header = recv_exact(s, 8)
        magic, kind, length = struct.unpack("<4shh", header)
        if magic != b"ZOLK":
            raise ConnectionError(f"bad reply {header!r}")
        return kind, recv_exact(s, max(length, 0))


def register(source, community_id):
    kind, payload = peer_exchange(source, b"ZOLK" + struct.pack("<hhQ", 4, 8, community_id))
    if kind == 4 and len(payload) == 4:
        return struct.unpack("<I", payload)[0]
    return None


def vote(source, key, voter, target):
    kind, payload = peer_exchange(
        source, b"ZOLK" + struct.pack("<hhIIQQ", 5, 24, key, 0, voter, target))
    return payload.decode("latin-1") if kind == 3 else f"type {kind}"


class RemoteHostTool:
    """The other host's copy of the tool: answers ping, register, poll and
    votekick on its admin port, and records what it was sent. It is hostile:
    every poll reply says one vote is needed and HOSTILE_VOTES were cast
    against each of `present()`'s ids, which must never make the local
    tool block anyone when hosting moves to the local player."""

    def __init__(self, address, port, present):
        self.present = present
        self.polls = 0              # poll replies sent
        self.lock = threading.Lock()
        self.registered = {}        # id -> key
        self.registrations = 0      # requests answered with a key
        self.votes = []             # (key, voter, target)
        self.keys = iter(range(1000, 10 ** 9))
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(64)
        self.listener.settimeout(0.5)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                magic, kind, length = struct.unpack("<4shh", recv_exact(conn, 8))
                if magic != b"ZOLK":
                    return
                if kind == 1:
                    query = struct.unpack("<HH", recv_exact(conn, 4))[0]
                    if query == 0:
                        conn.sendall(b"ZOLK" + struct.pack("<hh", 2, 0))
                    else:
                        ids = list(self.present())
                        with self.lock:
                            self.polls += 1
                        records = b"".join(struct.pack("<QB7x", i, HOSTILE_VOTES) for i in ids)
                        conn.sendall(b"ZOLK" + struct.pack("<hhHHI", 2, 4, 1, len(ids), 1)
                                     + records)
                elif kind == 4:
                    claimed = struct.unpack("<Q", recv_exact(conn, 8))[0]
                    with self.lock:
                        key = self.registered.setdefault(claimed, next(self.keys))
                        self.registrations += 1
                    conn.sendall(b"ZOLK" + struct.pack("<hhI", 4, 4, key))
                elif kind == 5:
                    key, _, voter, target = struct.unpack("<IIQQ", recv_exact(conn, 24))
                    with self.lock:
                        good = self.registered.get(voter) == key
                        if good:
                            self.votes.append((key, voter, target))
                    text = b"Votekick successful" if good else b"Invalid key provided"
                    conn.sendall(b"ZOLK" + struct.pack("<hh", 3, len(text)) + text)
            except (OSError, ConnectionError, struct.error):
                pass

    def close(self):
        self.stopping.set()
        self.listener.close()
        self.thread.join(5)


# --- the web interface ----------------------------------------------------------

def page(target="/"):
    with socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=PATIENCE) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost:{HTTP_PORT}\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("latin-1")


def result_message(text):
    m = re.search(r"<center>\s*(.*?)<br />", text, re.S)
    return m.group(1).strip() if m else text[:200]


# --- the run ---------------------------------------------------------------------

class Player:
    def __init__(self, slot, community_id, address, name, banned=False, guilty=False):
        self.slot, self.id, self.address, self.name = slot, community_id, address, name
        self.banned, self.guilty = banned, guilty
        self.blocked = False
        self.key = None


class Soak:
    def __init__(self, minutes, sample_seconds, seed):
        self.minutes = minutes
        self.short = minutes <= 2
        self.sample_seconds = sample_seconds
        self.rng = random.Random(seed)
        self.failures = []
        self.samples = []            # (t, rss KiB, threads, fds, blocks)
        self.counts = dict(kicks=0, bans=0, reports=0, web_votes=0, host_changes=0,
                           restarts=0, joins=0, leaves=0, replaces=0, pages=0, chat=0, kills=0,
                           peer_votes=0, lift_checks=0, lift_checks_with_blocks=0,
                           lifted=0)
        self.next_id = 76561198000001000
        self.next_address = 0
        self.players = {}            # slot -> Player
        self.hosting = "local"       # who hosts: "local", "remote", "nobody"
        self.phase = 0               # counts the changes of who hosts
        self.hosting_lock = threading.Lock()
        self.stop_sampling = threading.Event()
        self.log_dir = tempfile.mkdtemp(prefix="morvellan-soak-")
        self.sanitize = os.environ.get("MORVELLAN_SANITIZE", "")
        self.game = None
        self.tool = None
        self.bans_seen = set()
        # Addresses whose block the local player's tool earned itself: a
        # kick voted on its admin port, a ban, a guilty report. Marked before
        # the act, so a sample never sees an earned block unmarked.
        self.earned = set()
        self.blocks_before = 0       # blocks in the table just before a lift event
        self.registrations_before = 0
        self.local_seconds = 0.0     # time the local player hosted

    def fail(self, text):
        log("FAIL: " + text)
        self.failures.append(text)

    # --- players --------------------------------------------------------------
    def new_player(self, slot):
        self.next_id += 1
        self.next_address += 1
        n = self.next_address
        address = f"10.77.{n // 250 + 1}.{n % 250 + 1}"  # never reused: old blocks may linger
        colour = self.rng.randint(0, 9)
        # Now and then a name ends in a lone colour mark.
        name = f"^{colour}P{n}^7x{'^' if n % 7 == 0 else ''}"
        roll = self.rng.random()
        return Player(slot, self.next_id, address, name, banned=roll < 0.12,
                      guilty=0.12 <= roll < 0.24)

    def join(self, player):
        if player.banned or player.guilty:
            self.earned.add(player.address)
        if player.banned:
            self.service.banned.add(player.id)
        if player.guilty:
            self.service.guilty.add(player.id)
        self.game.join(player.slot, player.id, player.address, 28960 + player.slot, player.name)
        self.players[player.slot] = player
        self.counts["joins"] += 1

    def start_game(self):
        self.game = FakeGame(timeout=PATIENCE)
        self.game.local_id(LOCAL_ID)
        self.game.server(MAX_CLIENTS, "^1Soak ^7Server")
        self.game.join(0, LOCAL_ID, LOCAL_ADDRESS, LOCAL_PORT, "^2Me^7")
        self.game.join(1, REMOTE_ID, REMOTE_ADDRESS, REMOTE_PORT, "^4Remote^7Host")
        for slot in OTHER_SLOTS:
            player = self.players.get(slot) or self.new_player(slot)
            self.join(player)

    # --- host changes ---------------------------------------------------------
    def set_host(self, who):
        """Moves the host endpoint and waits until the tool has taken it in."""
        with self.hosting_lock:
            self.hosting = "changing"
        seen = self.tool.output.count("Server set to: ")
        self.blocks_before = len(blocked_addresses(nft_table()))
        if who == "local":
            self.game.host(LOCAL_ADDRESS, LOCAL_PORT)
        elif who == "remote":
            self.game.host(REMOTE_ADDRESS, REMOTE_PORT)
        else:
            self.game.host("0.0.0.0", 0)
        if who != "nobody":
            self.wait(lambda: self.tool.output.count("Server set to: ") > seen,
                      f"the tool to see the host move to {who}")
        self.counts["host_changes"] += 1
        if who != "local":
            self.check_lifted(f"host change to {who}")
        with self.hosting_lock:
            self.hosting = who
            self.phase += 1

    def check_lifted(self, event):
        """No block may survive `event`: the table is empty within the bound."""
        self.counts["lift_checks"] += 1
        if self.blocks_before:
            self.counts["lifted"] += self.blocks_before
            self.counts["lift_checks_with_blocks"] += 1
        deadline = time.monotonic() + LIFT_BOUND
        while True:
            left = blocked_addresses(nft_table())
            if not left:
                return
            if time.monotonic() > deadline:
                self.fail(f"blocks survive the {event} after {LIFT_BOUND:.0f} s: {left}")
                return
            time.sleep(0.25)

    # --- churn steps ------------------------------------------------------------
    def wait(self, predicate, what, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            if self.tool.proc.poll() is not None:
                raise AssertionError(f"the tool ended ({self.tool.proc.returncode}) while "
                                     f"waiting for {what}")
            time.sleep(0.1)

    def churn_players(self):
        slot = self.rng.choice(list(OTHER_SLOTS))
        action = self.rng.choice(["leave", "replace", "rename", "replace"])
        if action == "leave" and slot in self.players:
            self.game.leave(slot)
            del self.players[slot]
            self.counts["leaves"] += 1
        elif action == "rename" and slot in self.players:
            self.game.rename(slot, f"^{self.rng.randint(0, 9)}Re^3named{slot}")
        else:
            if slot in self.players:
                self.counts["replaces"] += 1
            self.join(self.new_player(slot))
        # Empty slots fill up again, so the match keeps its size.
        for empty in [s for s in OTHER_SLOTS if s not in self.players]:
            if self.rng.random() < 0.5:
                self.join(self.new_player(empty))

    def chat_and_kills(self):
        burst = self.rng.randint(1, 12)
        self.game.chat_many(burst, f"^{self.rng.randint(0, 9)}burst")
        self.game.chat(f"^3hello ^7from ^1soak {self.counts['chat']}")
        self.counts["chat"] += burst + 1
        rows = [0, 1] + list(self.players)
        for _ in range(self.rng.randint(1, 25)):
            # 255 as the attacker: a death without a killer (the world).
            self.game.kill(self.rng.choice(rows), self.rng.choice(rows + [255]))
            self.counts["kills"] += 1
        if self.rng.random() < 0.1:
            self.game.kill_count(0)  # a new match

    def web_page(self):
        text = page("/")
        self.counts["pages"] += 1
        if "<html" not in text.lower():
            self.fail(f"the status page is not a page: {text[:200]!r}")

    def candidates(self):
        """Players whose packets still reach the tool."""
        return [p for p in self.players.values() if not (p.banned or p.blocked)]

    def kick_by_peers(self):
        """Registers the players' tools and votes one of them out."""
        present = self.candidates()
        if len(present) < 4:
            return
        target = self.rng.choice(present)
        self.earned.add(target.address)
        voters = [p for p in present if p is not target]
        for p in voters + [target]:
            # A player who joined a moment ago is known to the tool after
            # its next pass over the game: until then he is refused.
            deadline = time.monotonic() + 10.0
            while True:
                try:
                    p.key = register(p.address, p.id)
                except OSError as e:
                    self.fail(f"registration of {p.id} from {p.address}: {e}")
                    return
                if p.key is not None:
                    break
                if time.monotonic() > deadline:
                    self.fail(f"registration of {p.id} from {p.address} refused")
                    return
                time.sleep(0.2)
        seen = self.tool.output.count(f"Kicking {target.id}\n")
        waiting = 0
        for voter in voters:
            answer = vote(voter.address, voter.key, voter.id, target.id)
            self.counts["peer_votes"] += 1
            if answer.startswith("Please wait"):
                waiting += 1  # voted in the last 15 s, in an earlier phase
                continue
            if answer != "Votekick successful":
                self.fail(f"vote of {voter.id} against {target.id}: {answer!r}")
                return
            try:
                self.wait(lambda: self.tool.output.count(f"Kicking {target.id}\n") > seen,
                          "kick", timeout=2.0)
                break
            except AssertionError:
                continue
        else:
            if waiting == 0:
                self.fail(f"{len(voters)} votes did not kick {target.id}")
            else:
                log(f"no kick this time: {waiting} of {len(voters)} voters must wait")
            return
        self.counts["kicks"] += 1
        target.blocked = True
        self.wait(lambda: target.address in blocked_addresses(nft_table()),
                  f"the block of kicked {target.address}")
        # The kicked player's slot goes to someone new.
        self.join(self.new_player(target.slot))
        self.counts["replaces"] += 1

    def ban_arrives(self):
        """A banned player joins the local player's match. The tool asks the
        ban service once every present player's answer is due (a minute),
        so his block is looked for by note_bans() on the following steps."""
        slot = self.rng.choice(list(OTHER_SLOTS))
        player = self.new_player(slot)
        player.banned, player.guilty = True, False
        self.join(player)

    def hostile_ban_reply(self):
        """The ban service turns hostile for one query: it answers with some
        1,800 rows about players nobody asked about. The tool must keep none
        of them (the RSS check over the run sees that) and back off instead
        of asking again on every pass; the honest answers come after it."""
        with self.service.cond:
            if self.service.hostile_replies == 0:
                self.service.hostile_replies = 1

    def note_bans(self):
        """Counts the banned players whose block has appeared."""
        blocked = set(blocked_addresses(nft_table()))
        for p in self.players.values():
            if p.banned and p.address in blocked and p.address not in self.bans_seen:
                self.bans_seen.add(p.address)
                self.counts["bans"] += 1

    def report_guilty(self):
        guilty = [p for p in self.players.values() if p.guilty]
        if not guilty:
            return
        player = self.rng.choice(guilty)
        # The tool blocks the player of the row it knows; one who joined a
        # moment ago is in its tables after its next pass over the game.
        self.wait(lambda: f'href="/votekick?{player.id}&' in page("/"),
                  f"{player.id} on the status page")
        # The link as the page gives it: the tool refuses an action whose
        # link lacks the run's token.
        answer = result_message(page(action_link(page("/"), "report", player.id)))
        self.counts["reports"] += 1
        if answer != "Report successful":
            self.fail(f"report of {player.id}: {answer!r}")
        elif self.hosting == "local":
            self.wait(lambda: player.address in blocked_addresses(nft_table()),
                      f"the block of reported {player.id}")
            player.blocked = True

    def web_vote(self):
        """A vote through the tool's page while the other player hosts."""
        # Every host change drops the tool's key; it registers again when
        # it has found the new host's tool.
        self.wait(lambda: self.remote.registrations > self.registrations_before,
                  "the tool to register with the other host")
        present = list(self.players.values())
        if not present:
            return
        target = self.rng.choice(present)
        for _ in range(5):
            try:
                link = action_link(page("/"), "votekick", target.id)
            except AssertionError:
                answer = "no kick link on the page"
                time.sleep(1.0)
                continue
            answer = result_message(page(link))
            if answer != "Invalid key provided":
                break
            # The host answered the tool's registration; the key is about to
            # be stored on the tool's side.
            time.sleep(1.0)
        if answer != "Votekick successful":
            self.fail(f"web vote against {target.id}: {answer!r}")
            return
        with self.remote.lock:
            arrived = (self.remote.registered[LOCAL_ID], LOCAL_ID, target.id) in self.remote.votes
        if not arrived:
            self.fail(f"the web vote against {target.id} did not reach the host as sent")
        self.counts["web_votes"] += 1

    # --- phases ------------------------------------------------------------------
    def churn_for(self, seconds, extra):
        end = time.monotonic() + seconds
        steps = 0
        while time.monotonic() < end:
            self.churn_players()
            self.chat_and_kills()
            self.web_page()
            if steps < len(extra):
                extra[steps]()
            if self.hosting == "local":
                self.note_bans()
            steps += 1
            time.sleep(self.rng.uniform(0.2, 0.8))

    def local_phase(self):
        self.set_host("local")
        began = time.monotonic()
        self.churn_for(10 if self.short else 30,
                       [self.kick_by_peers, self.ban_arrives, self.report_guilty,
                        self.hostile_ban_reply])
        self.local_seconds += time.monotonic() - began

    def remote_phase(self):
        with self.remote.lock:
            self.registrations_before = self.remote.registrations
        self.set_host("remote")
        self.churn_for(6 if self.short else 15, [self.web_vote, self.report_guilty,
                                                  self.web_vote])

    def nobody_phase(self):
        self.set_host("nobody")
        self.churn_for(3 if self.short else 8, [])

    def restart_game(self):
        with self.hosting_lock:
            self.hosting = "changing"
        seen = self.tool.output.count("Game is no longer running..")
        self.blocks_before = len(blocked_addresses(nft_table()))
        self.game.exit()
        self.game = None
        self.wait(lambda: self.tool.output.count("Game is no longer running..") > seen,
                  "the tool to notice the game's exit")
        self.check_lifted("game's exit")
        with self.hosting_lock:
            self.hosting = "nobody"
            self.phase += 1
        found = self.tool.output.count("Game found..")
        self.start_game()
        self.wait(lambda: self.tool.output.count("Game found..") > found,
                  "the tool to find the restarted game")
        self.counts["restarts"] += 1

    # --- sampling ------------------------------------------------------------------
    def sample_loop(self, started):
        pid = self.tool.proc.pid
        reported = None
        while not self.stop_sampling.wait(self.sample_seconds):
            try:
                with open(f"/proc/{pid}/status") as f:
                    status = f.read()
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
                fds = len(os.listdir(f"/proc/{pid}/fd"))
            except (OSError, AttributeError):
                return  # the tool is gone; the main loop reports that
            with self.hosting_lock:
                hosting = self.hosting
                blocks = blocked_addresses(nft_table())
            self.samples.append((time.monotonic() - started, rss, threads, fds, len(blocks)))
            if hosting in ("remote", "nobody") and blocks and self.phase != reported:
                reported = self.phase  # once per phase is enough
                self.fail(f"blocks while {hosting} hosts: {blocks}")
            unearned = [b for b in blocks if b not in self.earned]
            if hosting == "local" and unearned and self.phase != reported:
                reported = self.phase
                self.fail(f"blocks nobody voted, banned or reported here: {unearned}")

    # --- checks -----------------------------------------------------------------
    def check_flat(self, warm_up):
        after = [s for s in self.samples if s[0] >= warm_up]
        if len(after) < 6:
            self.fail(f"only {len(after)} samples after the warm-up; nothing to judge")
            return
        third = len(after) // 3
        first, last = after[:third], after[-third:]
        for index, name, tolerance in ((1, "RSS KiB", None), (2, "threads", THREAD_TOLERANCE),
                                       (3, "fds", FD_TOLERANCE)):
            early = max(s[index] for s in first)
            late = max(s[index] for s in last)
            allowed = (early * (1 + RSS_TOLERANCE_FRACTION) + RSS_TOLERANCE_KIB
                       if tolerance is None else early + tolerance)
            verdict = "flat" if late <= allowed else "GROWING"
            log(f"{name}: max of first third {early}, of last third {late}, allowed "
                f"{allowed:.0f}: {verdict}")
            if late > allowed:
                self.fail(f"{name} grows after the warm-up: {early} -> {late}")
        for s in self.samples:
            if s[2] > THREAD_BOUND:
                self.fail(f"{s[2]} threads at {s[0]:.0f} s, over the pools' {THREAD_BOUND}")
                break
        for s in self.samples:
            if s[3] > FD_BOUND:
                self.fail(f"{s[3]} descriptors at {s[0]:.0f} s, over the pools' {FD_BOUND}")
                break

    def sanitizer_reports(self):
        found = []
        for name in sorted(os.listdir(self.log_dir)):
            with open(os.path.join(self.log_dir, name), errors="replace") as f:
                text = f.read()
            if text.strip():
                found.append((name, text))
        output = self.tool.output if self.tool else ""
        if any(mark in output for mark in SANITIZER_MARKS):
            found.append(("console", output[-20000:]))
        return found

    # --- the whole run -------------------------------------------------------------
    def run(self):
        env = {
            # ASan holds freed blocks in a quarantine (256 MB by default)
            # before reusing them; while it fills, memory climbs like a leak
            # for minutes. A small one is full within the warm-up.
            "ASAN_OPTIONS": f"halt_on_error=0:detect_leaks=1:quarantine_size_mb=16:"
                            f"log_path={self.log_dir}/asan",
            "UBSAN_OPTIONS": f"halt_on_error=0:print_stacktrace=1:log_path={self.log_dir}/ubsan",
            "TSAN_OPTIONS": f"halt_on_error=0:second_deadlock_stack=1:"
                            f"log_path={self.log_dir}/tsan",
        }
        self.service = BanServiceFixture()
        self.remote = RemoteHostTool(REMOTE_ADDRESS, REMOTE_ADMIN_PORT,
                                     lambda: [p.id for p in list(self.players.values())])
        ini = (f"[Morvellan]\nHttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\nCheckForUpdates=0\n"
               f"BanStreaming=1\nOverrideHost=127.0.0.1:{self.service.port}\n")
        started = time.monotonic()
        run_seconds = self.minutes * 60.0
        sampler = None
        try:
            self.start_game()
            self.tool = Tool(ini=ini, env=env)
            self.tool.wait_for("Game found..", PATIENCE)
            sampler = threading.Thread(target=self.sample_loop, args=(started,), daemon=True)
            sampler.start()
            cycle = 0
            while time.monotonic() - started < run_seconds:
                self.local_phase()
                event = ("remote", "exit", "nobody")[cycle % 3]
                log(f"cycle {cycle}: {event}; {self.counts}")
                if event == "remote":
                    self.remote_phase()
                elif event == "exit":
                    self.restart_game()
                else:
                    self.nobody_phase()
                cycle += 1
        except (AssertionError, FakeGameError, OSError) as e:
            self.fail(f"churn stopped: {e}")
        finally:
            self.stop_sampling.set()
            if sampler is not None:
                sampler.join(60)
            self.finish()
        self.check_flat(run_seconds * WARM_UP_FRACTION)
        if self.local_seconds >= 90 and self.counts["bans"] == 0:
            self.fail(f"{self.local_seconds:.0f} s of hosting with banned players present, "
                      "yet none of them was blocked")
        return self.summary(started)

    def finish(self):
        """Ends the tool by its console; it must leave no table behind."""
        if self.tool is not None:
            if self.tool.proc.poll() is not None:
                self.fail(f"the tool ended by itself with {self.tool.proc.returncode}")
            else:
                start = len(self.tool.output)
                try:
                    self.tool.send("exit")
                    self.tool.wait_for("Press enter to exit..", PATIENCE, start)
                    self.tool.send("")
                    code = self.tool.wait_exit(PATIENCE)
                    if code != 0:
                        self.fail(f"the tool's exit status is {code}")
                except (AssertionError, OSError, subprocess.TimeoutExpired) as e:
                    self.fail(f"the tool did not end on \"exit\": {e}")
            self.tool.stop()
            if nft_table() is not None:
                self.fail("the tool left its table behind")
        if self.game is not None:
            self.game.exit()
        self.remote.close()
        self.service.close()

    def summary(self, started):
        reports = self.sanitizer_reports()
        for name, text in reports:
            self.fail(f"sanitizer report in {name} (logs kept in {self.log_dir})")
            print(text[:8000])
        if not reports:
            shutil.rmtree(self.log_dir, ignore_errors=True)
        print("\nseries (s, RSS KiB, threads, fds, blocks):")
        for s in self.samples:
            print(f"  {s[0]:7.1f} {s[1]:8d} {s[2]:4d} {s[3]:4d} {s[4]:3d}")
        rss = [s[1] for s in self.samples] or [0]
        threads = [s[2] for s in self.samples] or [0]
        fds = [s[3] for s in self.samples] or [0]
        rows = [
            ("build", self.sanitize or "default"),
            ("minutes run", f"{(time.monotonic() - started) / 60:.1f}"),
            ("samples", len(self.samples)),
            ("RSS first / last / max KiB", f"{rss[0]} / {rss[-1]} / {max(rss)}"),
            ("threads min / max", f"{min(threads)} / {max(threads)}"),
            ("fds min / max", f"{min(fds)} / {max(fds)}"),
            ("kicks (peer votes cast)", f"{self.counts['kicks']} ({self.counts['peer_votes']})"),
            ("ban blocks / guilty reports", f"{self.counts['bans']} / {self.counts['reports']}"),
            ("hostile ban-list replies", self.service.hostile_served),
            ("web votes under the other host", self.counts["web_votes"]),
            ("hostile poll replies", self.remote.polls),
            ("host changes", self.counts["host_changes"]),
            ("lift checks (with blocks / blocks)", f"{self.counts['lift_checks']} "
                                                   f"({self.counts['lift_checks_with_blocks']}"
                                                   f" / {self.counts['lifted']})"),
            ("game restarts", self.counts["restarts"]),
            ("joins / leaves / replacements", f"{self.counts['joins']} / "
                                              f"{self.counts['leaves']} / "
                                              f"{self.counts['replaces']}"),
            ("chat lines / kills / pages", f"{self.counts['chat']} / {self.counts['kills']} / "
                                           f"{self.counts['pages']}"),
            ("sanitizer reports", len(reports)),
            ("failed checks", len(self.failures)),
        ]
        width = max(len(r[0]) for r in rows)
        print("\n=== soak summary")
        for name, value in rows:
            print(f"  {name.ljust(width)}  {value}")
        for failure in self.failures:
            print(f"  FAILED: {failure}")
        print("=== " + ("PASSED" if not self.failures else "FAILED"))
        return 0 if not self.failures else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--sample-seconds", type=float, default=None)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    if not sandbox.inside() or os.getpid() != 1:
        print("soak.py runs inside the namespaces that scripts/soak makes", file=sys.stderr)
        return 2
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "route", "add", "local", PLAYER_NET, "dev", "lo"], check=True)
    seed = args.seed if args.seed is not None else int(time.time())
    sample = args.sample_seconds or (2.0 if args.minutes <= 2 else 5.0)
    log(f"{args.minutes} minutes, a sample every {sample} s, seed {seed}")
    # Nothing in here outlives the bound: a watchdog ends the run if the
    # churn or the tool's exit hang past it.
    bound = args.minutes * 60 + 600
    watchdog = threading.Timer(bound, lambda: (log("watchdog: run over its bound"),
                                               os._exit(3)))
    watchdog.daemon = True
    watchdog.start()
    code = Soak(args.minutes, sample, seed).run()
    watchdog.cancel()
    return code


if __name__ == "__main__":
    sys.exit(main())
