"""The peer protocol between real copies of the tool.

MatchAcrossHosts: one test host per player, each a network namespace of
this test's own with its own address on a bridge, running a simulated game
and the real tool side by side (the two in a PID namespace of their own, so
each tool finds its own game). The host's tool listens on an admin port
other than 3061, so the other tools' finders must walk to it. Votes cast
through the clients' web interfaces reach the host, which blocks the target
with nftables in its namespace once enough players voted.

The whole file runs in namespaces of its own (sandbox). Needs root, ip(8),
nsenter(1), unshare(1) and nftables in the kernel; skips with the reason
otherwise.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import sandbox
from fakegame import FakeGame
from harness import Tool, action_link
from netns import CLIENT, SERVER, in_ns, run, why_no_namespaces

sandbox.enter()

PATIENCE = 180.0  # sanitizer builds are slow; nothing waits this long when all is well

SUBNET = "10.232.0"
GAME_PORT = 28960
HOST_ADMIN_PORT = 3064
HTTP_PORT = 3060
PLAYERS = [  # name, id, address; the first hosts the match
    ("Hostess", 76561198000000101, f"{SUBNET}.1"),
    ("Ann", 76561198000000102, f"{SUBNET}.2"),
    ("Bob", 76561198000000103, f"{SUBNET}.3"),
    ("Target", 76561198000000104, f"{SUBNET}.4"),
]
# Inside the sandbox every module is PID 1, and namespace names live in one
# folder (/run/netns) for the whole machine: a random tag keeps two modules
# that run at once from adding, or deleting, each other's.
TAG = uuid.uuid4().hex[:8]

PAGE = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
s.sendall(("GET %s HTTP/1.1\r\nHost: localhost:%s\r\n\r\n" % (sys.argv[2], sys.argv[1])).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode("latin-1"))
"""

def why_not_runnable():
    if not sandbox.inside():
        return "needs root: the test hosts live in namespaces of the test's own"
    return why_no_namespaces("mvpeer-probe-" + TAG, ("ip", "nft", "nsenter", "unshare"))


SKIP_REASON = why_not_runnable()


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
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        ok, last = predicate()
        if ok:
            return last
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}; last seen:\n{last}")


class TestHost:
    """One player's machine: a network namespace with an address on the
    bridge, a simulated game and the tool in a PID namespace of their own."""

    def __init__(self, index, name, community_id, address):
        self.name, self.id, self.address = name, community_id, address
        self.ns = f"mvpeer{index}-{TAG}"
        veth, inner = f"mvv{index}-{TAG}"[:15], f"mve{index}"
        run("ip", "netns", "add", self.ns)
        run("ip", "link", "add", veth, "type", "veth", "peer", "name", inner, "netns", self.ns)
        run("ip", "link", "set", veth, "master", "mvpeerbr", "up")
        run(*in_ns(self.ns, "ip", "addr", "add", f"{address}/24", "dev", inner))
        run(*in_ns(self.ns, "ip", "link", "set", inner, "up"))
        run(*in_ns(self.ns, "ip", "link", "set", "lo", "up"))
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
        r = run(*in_ns(self.ns, sys.executable, "-c", PAGE, str(HTTP_PORT), target), check=False)
        return r.stdout

    def connects_to(self, address, port, timeout):
        r = run(*in_ns(self.ns, sys.executable, "-c", CLIENT, address, str(port), str(timeout)),
                check=False)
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
        run("ip", "netns", "del", self.ns, check=False)
        self.dir.cleanup()


def kick_cell(page, community_id):
    """(votes, needed) beside the player's kick link, or None."""
    m = re.search(rf'<a href="/votekick\?{community_id}&token=[0-9a-f]+">kick</a> '
                  r'\( (\d+)/(\d+) \)', page)
    return (int(m.group(1)), int(m.group(2))) if m else None


def result_message(page):
    m = re.search(r"<center>\s*(.*?)<br />", page, re.S)
    return m.group(1).strip() if m else page


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class MatchAcrossHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run("ip", "link", "add", "mvpeerbr", "type", "bridge")
        run("ip", "link", "set", "mvpeerbr", "up")
        cls.hosts = []
        cls.server = None
        try:
            for index, player in enumerate(PLAYERS):
                cls.hosts.append(TestHost(index, *player))
            host_address = PLAYERS[0][2]
            for host in cls.hosts:
                host.start_game(PLAYERS, host_address)
            for i, host in enumerate(cls.hosts):
                host.start_tool(HOST_ADMIN_PORT if i == 0 else 3061)
            for host in cls.hosts:
                host.tool.wait_for("Game found..", PATIENCE)
            # Something on the host's game port, to see who still gets through.
            cls.server = subprocess.Popen(
                in_ns(cls.hosts[0].ns, sys.executable, "-c", SERVER, host_address,
                      str(GAME_PORT)), stdout=subprocess.PIPE, text=True)
            assert cls.server.stdout.readline().strip() == "listening"
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.kill()
            cls.server.wait()
        for host in cls.hosts:
            host.stop()
        run("ip", "link", "del", "mvpeerbr", check=False)

    def test_votes_through_the_web_pages_block_the_target_at_the_host(self):
        hostess, ann, bob, target = self.hosts
        everyone = [p[1] for p in PLAYERS]

        # Every tool finds the host's tool (the clients walk 3061..3064) and
        # registers; with four keys the host needs two votes, and the
        # clients learn that from their polls.
        for host in self.hosts:
            wait_until(lambda: (all(kick_cell(host.page(), i) == (0, 2) for i in everyone),
                                host.page()),
                       f"kick links with 0/2 on {host.name}'s page")

        self.assertTrue(target.connects_to(hostess.address, GAME_PORT, 30))

        page = ann.page(action_link(ann.page(), "votekick", target.id))
        self.assertEqual(result_message(page), "Votekick successful", page)
        ann.tool.wait_for(f"Requesting a votekick on {target.id}..")
        # The vote reached the host: its own page counts it.
        wait_until(lambda: (kick_cell(hostess.page(), target.id) == (1, 2), hostess.page()),
                   "one vote on the host's page")
        self.assertNotIn("Kicking", hostess.tool.output)

        page = bob.page(action_link(bob.page(), "votekick", target.id))
        self.assertEqual(result_message(page), "Votekick successful", page)
        hostess.tool.wait_for(f"Kicking {target.id}\n")

        rules = run(*in_ns(hostess.ns, "nft", "list", "ruleset")).stdout
        self.assertIn(target.address, rules)
        self.assertFalse(target.connects_to(hostess.address, GAME_PORT, 3),
                         "the target still reaches the host's game port")
        for voter in (ann, bob):
            self.assertTrue(voter.connects_to(hostess.address, GAME_PORT, 30), voter.name)

        # The voters' pages show the host's count from their polls.
        for voter in (ann, bob):
            wait_until(lambda: (kick_cell(voter.page(), target.id) == (2, 2), voter.page()),
                       f"2/2 on {voter.name}'s page")

        # A second vote by the same player is refused by the host.
        page = ann.page(action_link(ann.page(), "votekick", target.id))
        self.assertRegex(result_message(page),
                         r"^(Please wait and try again in \d+ seconds|"
                         r"You already voted to kick that player)$")


if __name__ == "__main__":
    unittest.main()
