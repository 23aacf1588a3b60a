"""Blocks in the real kernel: two test hosts in network namespaces of this
test's own, linked by a veth pair. The "host" namespace runs the firewall
(through the fwctl driver or the tool itself) and a TCP server; the "peer"
namespace connects from a blocked and from an unblocked address.

The module runs in namespaces of its own (sandbox), so the tool it starts
finds no simulated game that another module runs at the same time.

Needs root, ip(8) with network namespaces and nftables in the kernel; skips
with the reason otherwise.
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

import sandbox
from netns import in_ns, program, run, why_no_namespaces

sandbox.enter()

BIN = os.environ.get("MORVELLAN_BIN", "")
BUILD = os.environ.get("MORVELLAN_BUILD", "")
FWCTL = os.path.join(BUILD, "tests", "system", "fwctl")

TAG = uuid.uuid4().hex[:8]
HOST_NS = "mvfw-h-" + TAG
PEER_NS = "mvfw-p-" + TAG
HOST_ADDR = "10.231.0.1"
BLOCKED_ADDR = "10.231.0.2"
OTHER_ADDR = "10.231.0.3"
PORT = 4711
PLAYER = "76561198000000001"

# Generous: the sanitizer builds are slow.
LINE_TIMEOUT = 60
CONNECT_OK_TIMEOUT = 30
# A dropped SYN is never answered; this is only how long we wait to see it.
CONNECT_DROPPED_WAIT = 3
POLL_DEADLINE = 120

def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root (network namespaces and nftables)"
    if not os.path.exists(FWCTL):
        return "fwctl not built at %s" % FWCTL
    return why_no_namespaces("mvfw-probe-" + TAG)


SKIP_REASON = why_not_runnable()


class Proc:
    """A child process whose stdout lines are collected by a thread."""

    def __init__(self, args, cwd=None):
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, cwd=cwd, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, predicate, what):
        deadline = time.monotonic() + LINE_TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s within %ss; output: %r" % (what, LINE_TIMEOUT, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("process ended before %s; output: %r" % (what, self.seen))
            self.seen.append(line)
            if predicate(line):
                return line

    def send(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def command(self, text):
        """fwctl: one command, one answer line (a result code)."""
        self.send(text)
        return self.expect(lambda l: True, "answer to %r" % text)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait(timeout=LINE_TIMEOUT)


@unittest.skipIf(SKIP_REASON is not None, SKIP_REASON or "")
class FirewallInKernel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        run("ip", "netns", "add", HOST_NS)
        run("ip", "netns", "add", PEER_NS)
        try:
            run("ip", "-n", HOST_NS, "link", "add", "veth0", "type", "veth",
                "peer", "name", "veth0", "netns", PEER_NS)
            for ns in (HOST_NS, PEER_NS):
                run("ip", "-n", ns, "link", "set", "lo", "up")
                run("ip", "-n", ns, "link", "set", "veth0", "up")
            run("ip", "-n", HOST_NS, "addr", "add", HOST_ADDR + "/24", "dev", "veth0")
            for addr in (BLOCKED_ADDR, OTHER_ADDR):
                run("ip", "-n", PEER_NS, "addr", "add", addr + "/24", "dev", "veth0")
            cls.server = Proc(in_ns(HOST_NS, *program("greeter", HOST_ADDR, PORT)))
            cls.server.expect(lambda l: l == "listening", "server start")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        server = getattr(cls, "server", None)
        if server is not None:
            server.stop()
        run("ip", "netns", "del", HOST_NS, check=False)
        run("ip", "netns", "del", PEER_NS, check=False)

    def setUp(self):
        self.procs = []
        # No test leaves a table behind for the next one.
        run(*in_ns(HOST_NS, "nft", "delete", "table", "inet", "morvellan"), check=False)

    def tearDown(self):
        for p in self.procs:
            p.stop()

    # -- helpers ---------------------------------------------------------

    def start(self, args, cwd=None):
        p = Proc(args, cwd=cwd)
        self.procs.append(p)
        return p

    def fwctl(self, *extra):
        p = self.start(in_ns(HOST_NS, FWCTL, *extra))
        self.assertEqual(p.expect(lambda l: l.startswith("ready"), "fwctl ready"), "ready 0")
        return p

    def connects(self, source, wait):
        r = subprocess.run(in_ns(PEER_NS, *program("greeted", HOST_ADDR, PORT, wait, source)),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=wait + 60)
        return r.returncode == 0

    def assertBlocked(self, source):
        self.assertFalse(self.connects(source, CONNECT_DROPPED_WAIT),
                         "%s still reaches the host" % source)

    def assertConnects(self, source):
        self.assertTrue(self.connects(source, CONNECT_OK_TIMEOUT), "%s cannot reach the host" % source)

    def table(self):
        r = run(*in_ns(HOST_NS, "nft", "list", "table", "inet", "morvellan"), check=False)
        return r.stdout if r.returncode == 0 else None

    def poll(self, condition, what):
        deadline = time.monotonic() + POLL_DEADLINE
        while not condition():
            if time.monotonic() > deadline:
                self.fail("%s did not happen within %ss" % (what, POLL_DEADLINE))
            time.sleep(0.2)

    # -- tests -----------------------------------------------------------

    def test_block_drops_only_that_address_until_unblocked(self):
        self.assertConnects(BLOCKED_ADDR)
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        self.assertBlocked(BLOCKED_ADDR)
        self.assertConnects(OTHER_ADDR)
        # The kernel holds the block with its own time-out.
        self.assertRegex(self.table(), r"%s timeout 5m" % BLOCKED_ADDR.replace(".", r"\."))
        # Same player, same address: short-cut, still blocked.
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "102")
        self.assertBlocked(BLOCKED_ADDR)
        self.assertEqual(fw.command("unblock %s" % PLAYER), "0")
        self.assertConnects(BLOCKED_ADDR)
        self.assertEqual(fw.command("unblock %s" % PLAYER), "1")

    def test_new_address_replaces_the_old_block(self):
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        self.assertEqual(fw.command("block %s %s" % (OTHER_ADDR, PLAYER)), "0")
        self.assertBlocked(OTHER_ADDR)
        self.assertConnects(BLOCKED_ADDR)

    def test_two_players_at_one_address_are_lifted_separately(self):
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s 11" % BLOCKED_ADDR), "0")
        self.assertEqual(fw.command("block %s 12" % BLOCKED_ADDR), "0")
        self.assertEqual(fw.command("unblock 11"), "0")
        self.assertBlocked(BLOCKED_ADDR)
        self.assertEqual(fw.command("unblock 12"), "0")
        self.assertConnects(BLOCKED_ADDR)

    def sweep(self, fw):
        """Runs the monitor's expiry sweep; returns the lines it printed."""
        before = len(fw.seen)
        fw.send("sweep")
        fw.expect(lambda l: l == "0", "the sweep's answer")
        return fw.seen[before:-1]

    def test_outside_flush_is_put_back_by_the_next_sweep(self):
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        self.assertEqual(self.sweep(fw), [])
        run(*in_ns(HOST_NS, "nft", "flush", "ruleset"))
        self.assertIsNone(self.table())
        self.assertConnects(BLOCKED_ADDR)
        self.assertEqual(self.sweep(fw),
                         ["Firewall blocks were removed from outside; 1 put back.."])
        self.assertBlocked(BLOCKED_ADDR)
        self.assertConnects(OTHER_ADDR)
        # Only its rule deleted this time; its set stays.
        listing = run(*in_ns(HOST_NS, "nft", "-a", "list", "table", "inet", "morvellan")).stdout
        handle = re.search(r"@p%s drop .*# handle (\d+)" % PLAYER, listing).group(1)
        run(*in_ns(HOST_NS, "nft", "delete", "rule", "inet", "morvellan", "input", "handle",
                   handle))
        self.assertConnects(BLOCKED_ADDR)
        self.assertEqual(self.sweep(fw),
                         ["Firewall blocks were removed from outside; 1 put back.."])
        self.assertBlocked(BLOCKED_ADDR)
        # Nothing changed since: nothing to put back.
        self.assertEqual(self.sweep(fw), [])

    def test_leftover_filter_is_replaced_with_the_new_address_and_lifetime(self):
        fw = self.fwctl()
        # A filter of this player that a failed deletion left behind: an old
        # address, and a short rest of its lifetime.
        leftover = ("add set inet morvellan p{id} {{ type ipv4_addr; flags timeout; }}\n"
                    "add element inet morvellan p{id} {{ {addr} timeout 20s }}\n"
                    "add rule inet morvellan input ip saddr @p{id} drop\n").format(
                        id=PLAYER, addr=OTHER_ADDR)
        subprocess.run(in_ns(HOST_NS, "nft", "-f", "-"), input=leftover, text=True, check=True,
                       timeout=60)
        self.assertBlocked(OTHER_ADDR)
        # kFilterAlreadyExists (0x80320009) as a signed 32-bit number.
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "-2144206839")
        self.assertBlocked(BLOCKED_ADDR)
        self.assertConnects(OTHER_ADDR)
        table = self.table()
        self.assertRegex(table, r"%s timeout 5m" % BLOCKED_ADDR.replace(".", r"\."))
        self.assertNotIn(OTHER_ADDR, table)
        self.assertEqual(table.count("@p%s" % PLAYER), 1)
        self.assertEqual(fw.command("unblock %s" % PLAYER), "0")
        self.assertConnects(BLOCKED_ADDR)

    def test_quit_lifts_blocks_and_removes_table(self):
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        fw.send("quit")
        self.assertEqual(fw.p.wait(timeout=LINE_TIMEOUT), 0)
        self.assertIsNone(self.table())
        self.assertConnects(BLOCKED_ADDR)

    def test_crash_clears_blocks_from_the_signal_handler(self):
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        self.assertBlocked(BLOCKED_ADDR)
        fw.send("crash")
        self.assertEqual(fw.p.wait(timeout=LINE_TIMEOUT), -signal.SIGABRT)
        self.assertIsNone(self.table())
        self.assertConnects(BLOCKED_ADDR)

    def test_kill_9_leaves_block_until_next_start_up_clears_it(self):
        fw = self.fwctl()
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        fw.p.send_signal(signal.SIGKILL)
        fw.p.wait(timeout=LINE_TIMEOUT)
        self.assertIsNotNone(self.table())
        self.assertBlocked(BLOCKED_ADDR)

        # The tool's own start-up removes the stale table.
        work = tempfile.mkdtemp(prefix="mvfw-")
        self.addCleanup(shutil.rmtree, work, True)
        tool = self.start(in_ns(HOST_NS, BIN), cwd=work)
        tool.expect(lambda l: l.startswith("BanService is"), "start-up past the firewall")
        self.assertConnects(BLOCKED_ADDR)
        self.assertNotIn("@p", self.table())
        tool.send("exit")
        tool.expect(lambda l: l.startswith("Press enter to exit"), "exit prompt")
        tool.send("")
        self.assertEqual(tool.p.wait(timeout=LINE_TIMEOUT), 0)
        self.assertIsNone(self.table())

    def test_kernel_lifts_block_of_a_killed_tool_by_itself(self):
        fw = self.fwctl("--lifetime-seconds", "4")
        self.assertEqual(fw.command("block %s %s" % (BLOCKED_ADDR, PLAYER)), "0")
        self.assertRegex(self.table() or "", r"%s timeout 4s" % BLOCKED_ADDR.replace(".", r"\."))
        fw.p.send_signal(signal.SIGKILL)
        fw.p.wait(timeout=LINE_TIMEOUT)
        # Nobody lifts it: the element lapses in the kernel.
        self.poll(lambda: BLOCKED_ADDR not in (self.table() or ""), "kernel time-out")
        self.assertIsNotNone(self.table())
        self.assertConnects(BLOCKED_ADDR)

    def test_sigterm_lifts_the_tools_filters(self):
        work = tempfile.mkdtemp(prefix="mvfw-")
        self.addCleanup(shutil.rmtree, work, True)
        tool = self.start(in_ns(HOST_NS, BIN), cwd=work)
        tool.expect(lambda l: l.startswith("BanService is"), "start-up past the firewall")
        self.assertIsNotNone(self.table())
        tool.p.send_signal(signal.SIGTERM)
        tool.p.wait(timeout=LINE_TIMEOUT)
        self.assertIsNone(self.table())

    def test_admin_port_is_checked_before_the_firewall_opens(self):
        work = tempfile.mkdtemp(prefix="mvfw-")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "Morvellan.ini"), "w") as ini:
            ini.write("[Morvellan]\nAdminPort=3073\n")
        tool = self.start(in_ns(HOST_NS, BIN), cwd=work)
        tool.expect(lambda l: l.startswith("Press enter to exit"), "exit prompt")
        self.assertIn("Admin port is out of range ( 3073 ), Must be 3061-3072", tool.seen)
        self.assertIsNone(self.table())
        tool.send("")
        self.assertEqual(tool.p.wait(timeout=LINE_TIMEOUT), 0)

    @unittest.skipIf(shutil.which("setpriv") is None, "needs setpriv(1) to drop root")
    def test_unusable_firewall_prints_code_and_waits_for_enter(self):
        # Without CAP_NET_ADMIN the kernel refuses every nftables request.
        work = tempfile.mkdtemp(prefix="mvfw-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        tool = self.start(in_ns(HOST_NS, "setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", BIN), cwd=work)
        line = tool.expect(lambda l: l.startswith("Error initializing firewall: "), "firewall error")
        self.assertRegex(line, r"^Error initializing firewall: [0-9a-f]+$")
        self.assertEqual(line, "Error initializing firewall: 1")  # EPERM
        tool.expect(lambda l: l.startswith("Press enter to exit.."), "exit prompt")
        self.assertIsNone(tool.p.poll(), "the tool did not wait for Enter")
        self.assertFalse(any(l.startswith("BanService is") for l in tool.seen))
        tool.send("")
        self.assertEqual(tool.p.wait(timeout=LINE_TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
