"""The host link between real copies of the tool, when the network or the
host misbehaves.

HealingSweep: the host's tool listens on 3064 and a foreign program that
does not speak the protocol listens on 3062 of the same machine; a client's
finder must walk past the foreign program to the host's tool. Then the
host's admin port is dropped for the client with nftables (a table of this
test's own, inside the host's namespace) until the client gives the host up,
and let through again: the client finds the host again and a vote cast
afterwards counts.

HostileHost: a scripted peer hosts the match and answers every poll with
"1 needed, 200 votes against X". The client shows that on its page; then
the host migrates to the client's player, whose tool must not block X for
votes that were never cast at it.

Each test host is a network namespace of this test's own (TestHost in fixtures.py);
the whole file runs in namespaces of its own (sandbox). Needs root, ip(8),
nsenter(1), unshare(1) and nftables in the kernel; skips with the reason
otherwise.
"""

import subprocess
import unittest

import sandbox
from fixtures import (BRIDGE, GAME_PORT, SANITIZER_MARKS, TestHost, action_link, kick_cell,
                      result_message, wait_until, why_no_test_hosts)
from netns import in_ns, program, run
from waits import PATIENCE

sandbox.enter()

SKIP_REASON = why_no_test_hosts()


def start_listener(ns, name, *args):
    proc = subprocess.Popen(in_ns(ns, *program(name, *args)),
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "listening"
    return proc


class Match:
    """Test hosts on one bridge. `players` (name, id) are every player of
    the match, the first hosts it; add_host makes a test host for one of
    them, and start runs a game and the tool on the hosts given."""

    def __init__(self, subnet, players):
        self.players = [(name, pid, f"{subnet}.{i + 1}") for i, (name, pid) in
                        enumerate(players)]
        self.hosts = {}
        self.listeners = []
        run("ip", "link", "add", BRIDGE, "type", "bridge")
        run("ip", "link", "set", BRIDGE, "up")

    def add_host(self, index):
        host = TestHost(index, *self.players[index])
        self.hosts[index] = host
        return host

    def start(self, tools):
        """`tools` maps a host's index to its tool's admin port."""
        for index in tools:
            self.hosts[index].start_game(self.players, self.players[0][2])
        for index, admin_port in tools.items():
            self.hosts[index].start_tool(admin_port)
        for index in tools:
            self.hosts[index].tool.wait_for("Game found..", PATIENCE)

    def sanitizer_reports(self):
        """Sanitizer lines in the tools' output (sanitizer builds)."""
        return [line for host in self.hosts.values() if host.tool is not None
                for line in host.tool.output.splitlines()
                if any(mark in line for mark in SANITIZER_MARKS)]

    def stop(self):
        for proc in self.listeners:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        for host in self.hosts.values():
            host.stop()
        run("ip", "link", "del", BRIDGE, check=False)


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class HealingSweep(unittest.TestCase):
    def setUp(self):
        self.match = Match("10.236.0", [("Hostess", 76561198000000201),
                                        ("Ann", 76561198000000202),
                                        ("Target", 76561198000000203)])
        self.addCleanup(self.match.stop)
        self.hostess = self.match.add_host(0)
        self.ann = self.match.add_host(1)
        self.target_id = self.match.players[2][1]
        # Something that accepts on 3062 and does not answer as the tool.
        self.match.listeners.append(
            start_listener(self.hostess.ns, "greeter", self.hostess.address, 3062))
        self.match.start({0: 3064, 1: 3061})

    def links(self, host):
        page = host.page()
        return kick_cell(page, self.target_id) is not None, page

    def test_the_finder_passes_a_foreign_port_and_heals_after_a_drop(self):
        hostess, ann = self.hostess, self.ann
        # 3062 does not hide the host's tool on 3064.
        wait_until(lambda: self.links(ann), "kick links on Ann's page")

        # The host's admin port drops Ann's packets: once a whole round of
        # ports went without the host's tool, her page stops offering kicks.
        table = ("inet", "mvheal")
        run(*in_ns(hostess.ns, "nft", "add", "table", *table))
        run(*in_ns(hostess.ns, "nft", "add", "chain", *table, "input",
                   "{ type filter hook input priority -10 ; }"))
        run(*in_ns(hostess.ns, "nft", "add", "rule", *table, "input", "ip", "saddr",
                   ann.address, "tcp", "dport", "3064", "drop"))
        try:
            wait_until(lambda: (not self.links(ann)[0], ann.page()),
                       "Ann's page without kick links while the host's port drops")
        finally:
            run(*in_ns(hostess.ns, "nft", "delete", "table", *table))

        # Let through: Ann finds the host's tool again, and her vote counts.
        wait_until(lambda: self.links(ann), "kick links back on Ann's page")
        page = ann.page(action_link(ann.page(), "votekick", self.target_id))
        self.assertEqual(result_message(page), "Votekick successful", page)
        wait_until(lambda: (kick_cell(hostess.page(), self.target_id) == (1, 1),
                            hostess.page()), "Ann's vote counted on the host's page")
        wait_until(lambda: (kick_cell(ann.page(), self.target_id) == (1, 1), ann.page()),
                   "the host's count on Ann's page")
        self.assertEqual(self.match.sanitizer_reports(), [])


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class HostileHost(unittest.TestCase):
    def setUp(self):
        self.match = Match("10.237.0", [("Evil", 76561198000000301),
                                        ("Me", 76561198000000302),
                                        ("X", 76561198000000303)])
        self.addCleanup(self.match.stop)
        self.evil = self.match.add_host(0)
        self.me = self.match.add_host(1)
        self.x_id, self.x_address = self.match.players[2][1], self.match.players[2][2]
        self.match.listeners.append(start_listener(self.evil.ns, "hostile_host", self.evil.address,
                                                   3061, self.x_id))
        self.match.start({1: 3061})

    def test_counts_from_a_host_are_shown_and_never_enforced_after_it_leaves(self):
        me = self.me
        # A client shows what the host's tool says...
        wait_until(lambda: (kick_cell(me.page(), self.x_id) == (200, 1), me.page()),
                   "the hostile host's count on the page")

        # ...and when the host moves to the local player, that count is gone:
        # the page shows this tool's own count and X is not blocked.
        me.game.host(me.address, GAME_PORT)
        me.tool.wait_for("Server set to: Me")
        wait_until(lambda: (kick_cell(me.page(), self.x_id) == (0, 1), me.page()),
                   "the local player's own count once he hosts")
        rules = run(*in_ns(me.ns, "nft", "list", "ruleset")).stdout
        self.assertNotIn(self.x_address, rules)
        self.assertNotIn("Kicking", me.tool.output)
        self.assertEqual(self.match.sanitizer_reports(), [])


if __name__ == "__main__":
    unittest.main()
