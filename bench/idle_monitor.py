#!/usr/bin/env python3
"""Runs the tool attached to an idle simulated game for a while and reports
how often its threads wake (voluntary context switches per second, all
threads) and how much processor time it takes (percent of one core).

Usage: bench/idle_monitor.py [BUILD_DIR] [SECONDS]
BUILD_DIR defaults to build/release; SECONDS to 10.
Goals: at most 11 voluntary switches per second (the monitor's own pass
makes 10; printed beside the total as the same-run baseline) and under 0.5%
CPU.
Needs the permission to read another process's memory (root, or
CAP_SYS_PTRACE).
"""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    build = build_dir()
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    tool_bin, game_bin = binaries(build)

    with FakeGame(binary=game_bin) as game, tempfile.TemporaryDirectory() as work:
        game.local_id(76561198000000001)
        game.server(18, "Idle Server")
        for slot in range(18):
            game.join(slot, 76561198000000001 + slot, f"10.0.0.{slot + 1}", 28960,
                      f"Player{slot}")
        # The local player hosts: the tool's peer loops then run against its
        # own admin server over loopback (pings every 2 s, registrations),
        # and nothing is sent off this machine.
        game.host("10.0.0.1", 28960)
        open(os.path.join(work, "Morvellan.ini"), "w").close()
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
    elapsed = t1 - t0
    per_thread = {tid: count - switches0.get(tid, 0) for tid, count in switches1.items()}
    rate = sum(per_thread.values()) / elapsed
    # The busiest thread is the monitor, whose 100 ms pass is the floor.
    floor = max(per_thread.values(), default=0) / elapsed
    cpu = 100.0 * (cpu1 - cpu0) / elapsed
    print(f"idle monitor over {elapsed:.1f} s: {rate:.1f} voluntary switches/s "
          f"(goal <= {GOAL_SWITCHES:.0f}; the monitor's pass alone {floor:.1f}/s), "
          f"{cpu:.2f}% CPU (goal < 0.5%)")
    return 0 if rate <= GOAL_SWITCHES and cpu < 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
