"""What the system test modules share: the ports and players they give the
tool, helpers that talk to its web port, a stand-in ban service, the
SOAP replies of the community server, and test hosts in network namespaces
for matches across machines. A test module imports from here (and from the
runners toolrun, serverrun and fakegame), never from another test module.
Standard library only.
"""

import http.server
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import uuid
import xml.etree.ElementTree as ET

import sandbox
from fakegame import FakeGame, running_games
from netns import in_ns, program, run, why_no_namespaces
from toolrun import QUIET, Tool
from waits import PATIENCE

# The tool's own default ports, which the tests give it explicitly.
HTTP_PORT = 3060
ADMIN_PORT = 3061
GAME_PORT = 28960

# Players of the simulated match: the local player and two others.
LOCAL = 76561198000000001
BOB = 76561198000000002
CAROL = 76561198000000003

# The match most tests watch: (slot, id, address, port, name) of the local
# player and the two others.
MATCH_PLAYERS = ((0, LOCAL, "10.0.0.1", 28960, "Me"),
                 (4, BOB, "10.0.0.2", 28961, "Bob"),
                 (9, CAROL, "10.0.0.3", 28962, "Carol"))

# What a sanitizer build prints when it finds a fault.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                   "runtime error:")


def fail_if_other_games(test):
    """Fails the test when an iw5mp.exe of someone else's runs: the tool
    would read that game instead of the test's own."""
    others = running_games()
    if others:
        test.fail(f"another iw5mp.exe is running ({others}); the tool would read it")


def set_up_match(game, players=3, server_name="Test Server"):
    """Puts the usual match on `game`: 18 slots, the first `players` of
    MATCH_PLAYERS joined, the local player's id set. Who hosts is left to
    the test."""
    game.local_id(LOCAL)
    game.server(18, server_name)
    for slot, community_id, address, port, name in MATCH_PLAYERS[:players]:
        game.join(slot, community_id, address, port, name)


def action_link(page, action, player):
    """The target of a player's "report" or "votekick" link as the status
    page gives it: the tool refuses an action whose link does not carry the
    run's token, which only the page knows."""
    found = re.search(r'href="(/%s\?%d&token=[0-9a-f]+)"' % (re.escape(action), player), page)
    if found is None:
        raise AssertionError(f"no {action} link for {player} in the page:\n{page}")
    return found.group(1)


def free_port():
    """A TCP port that was free on loopback a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the tool's web port ------------------------------------------------------

HEADER = re.compile(
    rb"HTTP/1\.1 (?P<status>\d{3} [A-Za-z ]+)\r\n"
    rb"Server: morvellan\r\n"
    rb"Content-Type: text/html\r\n"
    rb"Accept-Ranges: bytes\r\n"
    rb"Content-Length: (?P<length>\d+)\r\n"
    rb"Connection: close\r\n"
    rb"\r\n")


def connect(port=HTTP_PORT, address="127.0.0.1"):
    s = socket.create_connection((address, port), timeout=PATIENCE)
    s.settimeout(PATIENCE)
    return s


def read_to_end(s):
    """Everything until the server closes; a reset counts as the end."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def exchange(request, port=HTTP_PORT):
    with connect(port) as s:
        s.sendall(request)
        return read_to_end(s)


def get(target, headers="Host: localhost:3060\r\n"):
    return f"GET {target} HTTP/1.1\r\n{headers}\r\n".encode()


def split_answer(test, answer):
    """Checks the header's exact lines and length; returns (status, body)."""
    match = HEADER.match(answer)
    test.assertIsNotNone(match, answer[:300])
    body = answer[match.end():]
    test.assertEqual(int(match.group("length")), len(body), "Content-Length equals the body")
    return match.group("status").decode(), body.decode("latin-1")


def link_on_page(test, action, player, timeout=PATIENCE):
    """The player's "report" or "votekick" link, from the status page once
    it shows the player. The tool says "Game found.." before its first pass
    over the match, so a page asked for right after that line may show no
    host and no players yet (on a busy machine it does)."""
    deadline = time.monotonic() + timeout
    while True:
        _, page = split_answer(test, exchange(get("/")))
        if f"/{action}?{player}&" in page or time.monotonic() > deadline:
            return action_link(page, action, player)
        time.sleep(0.2)


def tool_with_ban_service(port):
    """The tool on the usual ports, asking the ban service on loopback at
    `port`; it is stopped through its console."""
    return Tool(QUIET + f"HttpPort={HTTP_PORT}\nAdminPort={ADMIN_PORT}\n"
                        f"OverrideHost=127.0.0.1:{port}\n", stop_by="exit")


def report_through_page(test, player):
    """Reports the player with the link on the status page, as the local
    player would; returns the result page, which comes with 200 OK."""
    status, body = split_answer(test, exchange(get(link_on_page(test, "report", player))))
    test.assertEqual(status, "200 OK")
    return body


def chromium_dom(browser):
    """Headless Chromium at the tool's status page, in a profile of its own
    that goes with it; the finished process, whose stdout is the DOM."""
    with tempfile.TemporaryDirectory(prefix="morvellan-chromium-") as profile:
        return subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--no-first-run", f"--user-data-dir={profile}",
             "--dump-dom", f"http://localhost:{HTTP_PORT}/"],
            capture_output=True, timeout=PATIENCE)


# --- a stand-in ban service and the tool's blocks -----------------------------

class BanServiceFixture:
    """Answers GetBanList with a BanStatus per asked id (banned when the id is
    in `banned`) and AddInfraction with "true" when the reported id is in
    `guilty`. AddInfraction replies are sent chunked, as common SOAP stacks
    do. Match evidence is a path it does not have (404), as on a ban
    service that predates it."""

    def __init__(self):
        self.banned = set()
        self.guilty = set()
        self.requests = []
        # Bodies posted to /evidence, which it answers with 404.
        self.evidence = []
        # Hostile: the next `hostile_replies` GetBanList queries (-1: all of
        # them) are answered with `strangers` BanStatus rows about ids nobody
        # asked about, fresh ones each time; `hostile_served` counts them.
        self.strangers = 1800
        self.hostile_replies = 0
        self.hostile_served = 0
        self.next_stranger = 76561198500000000
        # The JSON standing API (GET /api/v1/bans?ids=...): None answers
        # 404, as a service without it; otherwise {id: ms the ban ends, or
        # None for a permanent ban} of the banned, and `api_requests` the
        # id lists asked about.
        self.api_bans = None
        self.api_requests = []
        self.cond = threading.Condition()
        fixture = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode()
                if self.path == "/evidence":
                    # A ban service of the SOAP protocol alone: no such path.
                    with fixture.cond:
                        fixture.evidence.append(body)
                        fixture.cond.notify_all()
                    self.send_error(404)
                    return
                with fixture.cond:
                    fixture.requests.append((self.requestline, dict(self.headers), body))
                    fixture.cond.notify_all()
                action = self.headers.get("SOAPAction", "")
                if action == '"ostrafell/GetBanList"':
                    ids = [int(i) for i in re.findall(r"<string>(\d+)</string>", body)]
                    with fixture.cond:
                        hostile = fixture.hostile_replies != 0
                        if hostile:
                            if fixture.hostile_replies > 0:
                                fixture.hostile_replies -= 1
                            fixture.hostile_served += 1
                            first = fixture.next_stranger
                            fixture.next_stranger += fixture.strangers
                    if hostile:
                        ids = range(first, first + fixture.strangers)
                    statuses = "".join(
                        f"<BanStatus><CommunityId>{i}</CommunityId>"
                        f"<IsBanned>{'true' if i in fixture.banned else 'false'}</IsBanned>"
                        f"<BanScore>{90 if i in fixture.banned else 0}</BanScore></BanStatus>"
                        for i in ids)
                    self.answer(f"<GetBanListResponse xmlns=\"ostrafell\"><GetBanListResult>"
                                f"{statuses}</GetBanListResult></GetBanListResponse>", False)
                elif action == '"ostrafell/AddInfraction"':
                    reported = int(re.search(r"<ReportedCommunityId>(\d+)<", body).group(1))
                    verdict = "true" if reported in fixture.guilty else "false"
                    self.answer(f"<AddInfractionResponse xmlns=\"ostrafell\"><AddInfractionResult>"
                                f"{verdict}</AddInfractionResult></AddInfractionResponse>", True)
                else:
                    self.send_error(400)

            def do_GET(self):
                path, _, query = self.path.partition("?")
                with fixture.cond:
                    bans = fixture.api_bans
                    if path == "/api/v1/bans":
                        ids = query.partition("ids=")[2].split(",")
                        fixture.api_requests.append([int(i) for i in ids if i.isdigit()])
                        fixture.cond.notify_all()
                if path != "/api/v1/bans" or bans is None:
                    self.send_error(404)
                    return
                items = ",".join(
                    '{"id":"%d","banned":%s,"score":%d,"expires":%s}' % (
                        i, "true" if i in bans else "false", 4 if i in bans else 0,
                        "null" if bans.get(i) is None else bans[i])
                    for i in fixture.api_requests[-1])
                data = ("[" + items + "]").encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def answer(self, inner, chunked):
                data = ("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap="
                        "\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                        f"{inner}</soap:Body></soap:Envelope>").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for at in range(0, len(data), 50):
                        part = data[at:at + 50]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait_requests(self, action, count=1):
        deadline = time.monotonic() + PATIENCE
        with self.cond:
            while True:
                found = [r for r in self.requests if r[1].get("SOAPAction") == f'"ostrafell/{action}"']
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {action} request; got {self.requests}")
                self.cond.wait(min(left, 0.5))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def nft_table():
    r = subprocess.run(["nft", "list", "table", "inet", "morvellan"], capture_output=True,
                       text=True)
    return r.stdout if r.returncode == 0 else ""


def blocked(address):
    return re.search(r"\b%s\b" % re.escape(address), nft_table()) is not None


def poll(condition, what, timeout=PATIENCE, detail=lambda: ""):
    """Waits until condition() holds; when it does not in time, fails with
    `what` and detail(), which says what the test can see of the state
    (the console, the firewall) at that moment."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s\n{detail()}")
        time.sleep(0.2)


def firewall_state(tool, table=nft_table):
    """The detail for a wait on the tool's blocks: its table and console."""
    return f"table:\n{table()}\nconsole:\n{tool.text()}"


# --- the community server's SOAP replies ---------------------------------------

SOAP_ENV = "{http://schemas.xmlsoap.org/soap/envelope/}"


NS = "{ostrafell}"


def verdict(body):
    return ET.fromstring(body).find(f".//{NS}AddInfractionResult").text


def statuses(body):
    """{id: (IsBanned, BanScore)} of a GetBanList reply."""
    found = {}
    for status in ET.fromstring(body).iter(f"{NS}BanStatus"):
        found[int(status.find(f"{NS}CommunityId").text)] = (
            status.find(f"{NS}IsBanned").text, int(status.find(f"{NS}BanScore").text))
    return found


def fault_code(body):
    fault = ET.fromstring(body).find(f".//{SOAP_ENV}Fault")
    return None if fault is None else fault.find("faultcode").text


def read_reply(sock, limit=1 << 20):
    """Reads until the server closes or a whole Content-Length reply is in;
    returns the bytes (b"" when the server closed without a word)."""
    data = b""
    while len(data) < limit:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length" and len(rest) >= int(value):
                    return data
        try:
            piece = sock.recv(65536)
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece
    return data


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else None


def closed(sock):
    """True once the server has closed the connection (waits for it)."""
    try:
        while True:
            piece = sock.recv(4096)
            if not piece:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


# --- test hosts: players' machines in network namespaces of the test's own ----

# The bridge that links the test hosts, in the sandbox's own namespace.
BRIDGE = "mvpeerbr"
# Inside the sandbox every module is PID 1, and namespace names live in one
# folder (/run/netns) for the whole machine: a random tag keeps two modules
# that run at once from adding, or deleting, each other's.
TAG = uuid.uuid4().hex[:8]


def why_no_test_hosts():
    if not sandbox.inside():
        return "needs root: the test hosts live in namespaces of the test's own"
    return why_no_namespaces("mvpeer-probe-" + TAG, ("ip", "nft", "nsenter", "unshare"))


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return found


def wait_until(predicate, what, timeout=PATIENCE):
    """poll() for a predicate that gives (holds, what it saw); returns what
    it saw when it held, and shows the last of it when it never did."""
    seen = [None]

    def holds():
        ok, seen[0] = predicate()
        return ok

    poll(holds, what, timeout, detail=lambda: f"last seen:\n{seen[0]}")
    return seen[0]


class TestHost:
    """One player's machine: a network namespace with an address on the
    bridge, a simulated game and the tool in a PID namespace of their own."""

    def __init__(self, index, name, community_id, address):
        self.name, self.id, self.address = name, community_id, address
        self.ns = f"mvpeer{index}-{TAG}"
        veth = self.veth = f"mvv{index}-{TAG}"[:15]
        inner = f"mve{index}"
        run("ip", "netns", "add", self.ns)
        try:
            run("ip", "link", "add", veth, "type", "veth", "peer", "name", inner, "netns",
                self.ns)
            run("ip", "link", "set", veth, "master", BRIDGE, "up")
            run(*in_ns(self.ns, "ip", "addr", "add", f"{address}/24", "dev", inner))
            run(*in_ns(self.ns, "ip", "link", "set", inner, "up"))
            run(*in_ns(self.ns, "ip", "link", "set", "lo", "up"))
        except BaseException:
            self._remove_network()
            raise
        self.game = None
        self.tool = None
        self.dir = tempfile.TemporaryDirectory(prefix="morvellan-peer-")

    def start_game(self, players, host_address):
        self.game = FakeGame(prefix=in_ns(self.ns, "unshare", "--pid", "--fork", "--mount-proc",
                                          "--kill-child"))
        self.game.local_id(self.id)
        self.game.server(18, "Peer Test")
        for slot, (name, community_id, address) in enumerate(players):
            self.game.join(slot, community_id, address, GAME_PORT, name)
        self.game.host(host_address, GAME_PORT)

    def start_tool(self, admin_port):
        # The game is the first process of its PID namespace: the unshare
        # process's only child. The tool joins its namespaces.
        game_pid = wait_until(lambda: (len(children_of(self.game.proc.pid)) == 1,
                                       children_of(self.game.proc.pid)), "the game's process")[0]
        ini = (f"[Morvellan]\nHttpPort={HTTP_PORT}\nAdminPort={admin_port}\n"
               "CheckForUpdates=0\nBanStreaming=0\n")
        with open(os.path.join(self.dir.name, "Morvellan.ini"), "w") as f:
            f.write(ini)
        self.tool = Tool(cwd=self.dir.name, argv_prefix=[
            "nsenter", f"--target={game_pid}", "--net", "--pid", "--mount",
            f"--wd={self.dir.name}"])

    def page(self, target="/"):
        r = run(*in_ns(self.ns, *program("fetch_page", HTTP_PORT, target)), check=False)
        return r.stdout

    def connects_to(self, address, port, timeout):
        r = run(*in_ns(self.ns, *program("greeted", address, port, timeout)), check=False)
        return r.returncode == 0

    def stop(self):
        if self.tool is not None:
            try:
                self.tool.send("exit")
                self.tool.send("")
                self.tool.wait_exit(60)
            except Exception:
                pass
            self.tool.stop()
        if self.game is not None:
            self.game.exit()
        self._remove_network()
        self.dir.cleanup()

    def _remove_network(self):
        # The link first, by name: a namespace's own links go with it only
        # when the kernel gets round to it, and the next test's host of the
        # same index makes a link of this name at once.
        run("ip", "link", "del", self.veth, check=False)
        run("ip", "netns", "del", self.ns, check=False)


def kick_cell(page, community_id):
    """(votes, needed) beside the player's kick link, or None."""
    m = re.search(rf'<a href="/votekick\?{community_id}&token=[0-9a-f]+">kick</a> '
                  r'\( (\d+)/(\d+) \)', page)
    return (int(m.group(1)), int(m.group(2))) if m else None


def result_message(page):
    m = re.search(r"<center>\s*(.*?)<br />", page, re.S)
    return m.group(1).strip() if m else page
