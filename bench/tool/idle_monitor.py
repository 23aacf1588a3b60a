#!/usr/bin/env python3
"""Runs the tool attached to an idle simulated game for a while and reports
how often its threads wake (voluntary context switches per second, all
threads) and how much processor time it takes (percent of one core).

Usage: bench/tool/idle_monitor.py [BUILD_DIR] [SECONDS] [host|client]
BUILD_DIR defaults to build/release; SECONDS to 10. "host" (the default):
the local player hosts the match. "client": another player hosts, and a
stand-in for his tool answers pings, registrations and polls on his admin
port (his address is routed to this machine: run it in a network namespace
of its own, as bench/report does).
Goals: at most 11 voluntary switches per second (the monitor's own pass
makes 10; printed beside the total as the same-run baseline) and under 0.5%
CPU.
Needs the permission to read another process's memory (root, or
CAP_SYS_PTRACE).
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import FakeGame, binaries, build_dir  # noqa: E402


GOAL_SWITCHES = 11.0


def voluntary_switches(pid):
    """Voluntary context switches of each live thread, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[tid] = int(line.split()[1])
        except OSError:
            pass  # a thread that just ended
    return counts


class HostTool:
    """The other host's tool, as quiet as it can be: a key for every
    registration, an empty count for every poll."""

    def __init__(self, address, port):
        self.listener = socket.create_server((address, port))
        self.listener.settimeout(0.5)
        self.exchanges = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    head = conn.recv(8, socket.MSG_WAITALL)
                    kind = struct.unpack("<4shh", head)[1]
                    if kind == 1:
                        query = struct.unpack("<HH", conn.recv(4, socket.MSG_WAITALL))[0]
                        reply = struct.pack("<hh", 2, 0) if query == 0 else \
                            struct.pack("<hhHHI", 2, 4, 1, 0, 1)
                    elif kind == 4:
                        conn.recv(8, socket.MSG_WAITALL)
                        reply = struct.pack("<hhI", 4, 4, 1234)
                    else:
                        continue
                    conn.sendall(b"ZOLK" + reply)
                    self.exchanges += 1
                except (OSError, struct.error):
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    build = build_dir()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    role = sys.argv[3] if len(sys.argv) > 3 else "host"
    tool_bin, game_bin = binaries(build)
    host_tool = None
    if role == "client":
        subprocess.run(["ip", "route", "add", "local", "10.0.0.0/24", "dev", "lo"], check=True)
        host_tool = HostTool("10.0.0.2", 3061)

    with FakeGame(binary=game_bin) as game, tempfile.TemporaryDirectory() as work:
        game.local_id(76561198000000001)
        game.server(18, "Idle Server")
        for slot in range(18):
            game.join(slot, 76561198000000001 + slot, f"10.0.0.{slot + 1}", 28960,
                      f"Player{slot}")
        # As host, the tool's peer loops run against its own admin server
        # over loopback; as a client, against the stand-in.
        game.host("10.0.0.1" if role == "host" else "10.0.0.2", 28960)
        with open(os.path.join(work, "Morvellan.ini"), "w") as ini:
            # The stand-in holds 3061 on the host's address; the tool's own
            # listener (on every address) takes the next port.
            ini.write("[Morvellan]\nCheckForUpdates=0\n"
                      + ("AdminPort=3062\n" if role == "client" else ""))
        tool = subprocess.Popen([tool_bin], cwd=work, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            for line in tool.stdout:
                if line.startswith("Game found.."):
                    break
                if time.monotonic() > deadline:
                    raise SystemExit("the tool did not find the simulated game")
            time.sleep(1.0)  # past the first passes
            switches0, cpu0, t0 = voluntary_switches(tool.pid), cpu_seconds(tool.pid), \
                time.monotonic()
            time.sleep(seconds)
            switches1, cpu1, t1 = voluntary_switches(tool.pid), cpu_seconds(tool.pid), \
                time.monotonic()
        finally:
            tool.terminate()
            tool.wait(timeout=30)
            if host_tool:
                host_tool.close()
    elapsed = t1 - t0
    per_thread = {tid: count - switches0.get(tid, 0) for tid, count in switches1.items()}
    rate = sum(per_thread.values()) / elapsed
    # The busiest thread is the monitor, whose 100 ms pass is the floor.
    floor = max(per_thread.values(), default=0) / elapsed
    cpu = 100.0 * (cpu1 - cpu0) / elapsed
    print(f"idle monitor ({role}) over {elapsed:.1f} s: {rate:.1f} voluntary switches/s "
          f"(goal <= {GOAL_SWITCHES:.0f}; the monitor's pass alone {floor:.1f}/s), "
          f"{cpu:.2f}% CPU (goal < 0.5%)")
    return 0 if rate <= GOAL_SWITCHES and cpu < 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
