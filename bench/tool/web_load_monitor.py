#!/usr/bin/env python3
"""The real tool beside the simulated game with a full 18-player match, its
status page under ApacheBench load: does the game monitor keep its pace?

Runs the release tool and traces its monitor thread alone with strace (its
reads of the game's memory, process_vm_readv; the web threads are not
traced), groups the reads into passes, and prints the median
period between passes while idle and while `ab` loads the page, together
with the requests per second the tool served. Goal: median pass period
within 110 ms under load.

Usage: sudo bench/tool/web_load_monitor.py [BUILD_DIR]   (default build/release)
Env: REQUESTS (default 20000), CONCURRENCY (default 8), IDLE_SECONDS (5).
Runs in network, process-id and mount namespaces of its own, so the port
and the game it sees are its own. Needs root, strace and apache2-utils.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from benchlib import (FakeGame, binaries, build_dir, chat_and_kills, full_match, page,  # noqa: E402
                      reexec_in_namespaces)

PORT = 3060
PASS_GAP = 0.03  # reads further apart than this belong to different passes


def trace_monitor_thread(pid, work, trace):
    """Finds the thread that reads the game (a short look at every thread),
    then traces that thread alone, so the web threads run untouched."""
    look = os.path.join(work, "look.txt")
    finder = subprocess.Popen(["strace", "-f", "-q", "-e", "trace=process_vm_readv", "-o", look,
                               "-p", str(pid)], stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    finder.terminate()
    finder.wait()
    with open(look) as f:
        tid = next(line.split()[0] for line in f if "process_vm_readv" in line)
    tracer = subprocess.Popen(["strace", "-ttt", "-q", "-e", "trace=process_vm_readv", "-o",
                               trace, "-p", tid], stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached
    return tracer


def pass_starts(trace_path, since, until):
    """Start times of the monitor's passes between two wall-clock times."""
    times = []
    with open(trace_path) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[1].startswith("process_vm_readv"):
                times.append(float(parts[0]))
    starts = []
    last = None
    for t in times:
        if last is None or t - last > PASS_GAP:
            starts.append(t)
        last = t
    return [t for t in starts if since <= t <= until]


def median_period(starts):
    periods = [b - a for a, b in zip(starts, starts[1:])]
    return statistics.median(periods) * 1000 if periods else float("nan")


def main():
    build = build_dir()
    reexec_in_namespaces()
    requests = int(os.environ.get("REQUESTS", "20000"))
    concurrency = int(os.environ.get("CONCURRENCY", "8"))
    idle_seconds = float(os.environ.get("IDLE_SECONDS", "5"))
    tool_bin, game_bin = binaries(build)

    with tempfile.TemporaryDirectory(prefix="morvellan-bench-") as work, \
            FakeGame(binary=game_bin) as game:
        full_match(game)
        with open(os.path.join(work, "Morvellan.ini"), "w") as ini:
            ini.write(f"[Morvellan]\nHttpPort={PORT}\nCheckForUpdates=0\nBanStreaming=0\n")
        trace = os.path.join(work, "trace.txt")
        tool = subprocess.Popen(
            [tool_bin], cwd=work, stdin=subprocess.PIPE,
            stdout=open(os.path.join(work, "console.txt"), "w"), stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            body = ""
            fed = False
            while True:
                try:
                    body = page()
                    if body.count("/report?") == 18 and not fed:
                        chat_and_kills(game)
                        fed = True
                    if body.count("/report?") == 18 and "Kills</span>" in body:
                        break
                except OSError as error:
                    body = str(error)
                if time.monotonic() > deadline:
                    with open(os.path.join(work, "console.txt")) as console:
                        sys.exit("the page never showed the full match; the tool said:\n"
                                 + console.read()[-3000:] + "\nthe page:\n" + body[-3000:])
                time.sleep(0.2)
            tracer = trace_monitor_thread(tool.pid, work, trace)
            idle_from = time.time()
            time.sleep(idle_seconds)
            idle_to = time.time()
            out = subprocess.run(["ab", "-q", "-n", str(requests), "-c", str(concurrency),
                                  f"http://127.0.0.1:{PORT}/"], capture_output=True, text=True,
                                 check=True).stdout
            load_to = time.time()
            tracer.terminate()
            tracer.wait()
        finally:
            tool.stdin.write(b"exit\n\n")
            tool.stdin.flush()
            tool.wait(timeout=60)
        rate = next(line.split()[3] for line in out.splitlines()
                    if line.startswith("Requests per second:"))
        failed = next(line.split()[2] for line in out.splitlines()
                      if line.startswith("Failed requests:"))
        idle = pass_starts(trace, idle_from, idle_to)
        loaded = pass_starts(trace, idle_to, load_to)
        print(f"tool beside a full 18-player match, {requests} requests, concurrency {concurrency}")
        print(f"requests/s served by the tool: {rate} (failed: {failed})")
        print(f"monitor pass period, median: idle {median_period(idle):.1f} ms "
              f"({len(idle)} passes), under load {median_period(loaded):.1f} ms "
              f"({len(loaded)} passes) (goal: within 110 ms)")


if __name__ == "__main__":
    main()
