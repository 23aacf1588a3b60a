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

import subprocess
import unittest

import sandbox
from fixtures import (BRIDGE, GAME_PORT, TestHost, action_link, kick_cell, result_message,
                      wait_until, why_no_test_hosts)
from netns import in_ns, program, run
from waits import PATIENCE

sandbox.enter()

SUBNET = "10.232.0"
HOST_ADMIN_PORT = 3064
PLAYERS = [  # name, id, address; the first hosts the match
    ("Hostess", 76561198000000101, f"{SUBNET}.1"),
    ("Ann", 76561198000000102, f"{SUBNET}.2"),
    ("Bob", 76561198000000103, f"{SUBNET}.3"),
    ("Target", 76561198000000104, f"{SUBNET}.4"),
]


SKIP_REASON = why_no_test_hosts()


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class MatchAcrossHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "link", "set", BRIDGE, "up")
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
                in_ns(cls.hosts[0].ns, *program("greeter", host_address, GAME_PORT)),
                stdout=subprocess.PIPE, text=True)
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
        run("ip", "link", "del", BRIDGE, check=False)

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
