#!/usr/bin/env python3
"""Figures of the whole tool as a player runs it:

  start-up   time from starting the program to "Web interface located at"
             (median of RUNS starts, update check off, no game running);
  memory     resident memory (VmRSS, and its peak VmHWM), threads and open
             descriptors while attached to a full 18-player match whose
             status page is being read;
  floods     with 1,000 connections held open on the admin port (half send
             nothing, half half a header), how long a real peer waits for its
             ping, poll, register and vote answers; with 1,000 idle
             connections on the web port, how long the status page takes.
             Goal: each within 1 s.

Usage: sudo bench/tool/tool_figures.py [BUILD_DIR]   (default build/release)
Env: RUNS (start-ups to time, default 20).
Runs in namespaces of its own (network, process ids, mounts); loopback only.
Prints one "figure NAME VALUE UNIT" line per figure for bench/report.
"""

import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import benchlib  # noqa: E402
from benchlib import FakeGame, ToolProcess  # noqa: E402

ADMIN_PORT = 3061
IDLE = 1000
QUIET_INI = "CheckForUpdates=0\nBanStreaming=0\n"


def figure(name, value, unit):
    print(f"figure {name} {value} {unit}", flush=True)


def start_up(tool_bin, runs):
    times = []
    for _ in range(runs):
        with ToolProcess(tool_bin, QUIET_INI) as tool:
            times.append(tool.wait_text("Web interface located at"))
    median = statistics.median(times) * 1000
    print(f"start-up to the web line over {runs} runs: median {median:.1f} ms, "
          f"min {min(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms")
    figure("startup_ms", f"{median:.1f}", "ms")


def wait_for_full_page(tool, game):
    deadline = time.monotonic() + 60
    fed = False
    while time.monotonic() < deadline:
        try:
            body = benchlib.page()
        except OSError:
            body = ""
        if body.count("/report?") == 18:
            if not fed:
                benchlib.chat_and_kills(game)
                fed = True
            elif "Kills</span>" in body:
                return
        time.sleep(0.2)
    raise SystemExit("the page never showed the full match:\n" + tool.console()[-3000:])


def memory(tool_bin, game_bin):
    with FakeGame(binary=game_bin) as game:
        benchlib.full_match(game)
        with ToolProcess(tool_bin, QUIET_INI) as tool:
            tool.wait_text("Game found..")
            wait_for_full_page(tool, game)
            for _ in range(200):
                benchlib.page()
            time.sleep(2)
            rss, hwm = tool.status("VmRSS"), tool.status("VmHWM")
            threads, fds = tool.status("Threads"), tool.descriptors()
    print(f"attached to an 18-player match: VmRSS {rss / 1024:.1f} MiB (peak {hwm / 1024:.1f} MiB), "
          f"{threads} threads, {fds} descriptors")
    figure("rss_mib", f"{rss / 1024:.1f}", "MiB")
    figure("rss_peak_mib", f"{hwm / 1024:.1f}", "MiB")
    figure("threads", threads, "threads")
    figure("descriptors", fds, "fds")


def exchange(request, source="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(30)
        s.bind((source, 0))
        s.connect(("127.0.0.1" if source.startswith("127.") else source, ADMIN_PORT))
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk


def timed(what, call, check, results):
    """Times one exchange; an exchange that fails or answers wrongly is
    recorded as unanswered (None) and said on standard error."""
    started = time.monotonic()
    try:
        answer = call()
    except OSError as error:
        answer = error
    if isinstance(answer, OSError) or not check(answer):
        print(f"{what}: no proper answer: {answer!r}"[:300], file=sys.stderr)
        results[what] = None
        return
    results[what] = time.monotonic() - started


def hold_open(port, payloads):
    held = []
    for n in range(IDLE):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        payload = payloads[n % len(payloads)]
        if payload:
            s.sendall(payload)
        held.append(s)
    return held


def floods(tool_bin, game_bin):
    me, peer, target = benchlib.LOCAL_ID, benchlib.LOCAL_ID + 1, benchlib.LOCAL_ID + 2
    peer_address = "10.30.0.2"  # the peer's row in the match; the host checks it
    subprocess.run(["ip", "addr", "add", f"{peer_address}/32", "dev", "lo"], check=True)
    results = {}
    with FakeGame(binary=game_bin) as game:
        benchlib.full_match(game, host="10.30.0.1")  # the local player hosts
        with ToolProcess(tool_bin, QUIET_INI + f"AdminPort={ADMIN_PORT}\n") as tool:
            tool.wait_text("Game found..")
            wait_for_full_page(tool, game)
            time.sleep(3)  # the tool's own finder has registered with itself
            idle_threads, idle_fds = tool.status("Threads"), tool.descriptors()
            held = hold_open(ADMIN_PORT, [b"", b"ZOL", b"ZOLK\x01\x00"])
            try:
                header = b"ZOLK" + struct.pack("<hh", 1, 4)
                timed("ping", lambda: exchange(header + struct.pack("<HH", 0, 0)),
                      lambda a: a == b"ZOLK" + struct.pack("<hh", 2, 0), results)
                timed("poll", lambda: exchange(header + struct.pack("<HH", 1, 0)),
                      lambda a: len(a) >= 12 and a[:8] == b"ZOLK" + struct.pack("<h", 2) + a[6:8],
                      results)
                key = []

                def register():
                    reply = exchange(b"ZOLK" + struct.pack("<hhQ", 4, 8, peer), peer_address)
                    key.append(struct.unpack("<I", reply[8:12])[0] if len(reply) == 12 else 0)
                    return reply
                timed("register", register, lambda a: len(a) == 12, results)
                timed("vote", lambda: exchange(b"ZOLK" + struct.pack("<hhIIQQ", 5, 24, key[0], 0,
                                                                       peer, target), peer_address),
                      lambda a: a.endswith(b"Votekick successful"), results)
            finally:
                for s in held:
                    s.close()
            held = hold_open(benchlib.HTTP_PORT, [b"", b"GET / HT"])
            try:
                timed("page", benchlib.page, lambda body: body.count("/report?") == 18, results)
            finally:
                for s in held:
                    s.close()
            # Back to idle: connections drained, surplus handler threads gone.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                threads, fds = tool.status("Threads"), tool.descriptors()
                if threads <= idle_threads and fds <= idle_fds:
                    break
                time.sleep(1)
            settle = 120 - (deadline - time.monotonic())
    shown = {k: "no answer" if v is None else f"{v * 1000:.1f} ms" for k, v in results.items()}
    print(f"answers during a flood of {IDLE} held connections: "
          + ", ".join(f"{k} {v}" for k, v in shown.items()))
    print(f"idle before: {idle_threads} threads, {idle_fds} descriptors; after the floods: "
          f"{threads} threads, {fds} descriptors ({settle:.0f} s to settle)")
    for what, seconds in results.items():
        figure(f"flood_{what}_ms", "none" if seconds is None else f"{seconds * 1000:.1f}", "ms")
    figure("flood_settled", "yes" if threads <= idle_threads and fds <= idle_fds else "no", "")


def main():
    build = benchlib.build_dir()
    benchlib.reexec_in_namespaces()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    tool_bin, game_bin = benchlib.binaries(build)
    start_up(tool_bin, int(os.environ.get("RUNS", "20")))
    memory(tool_bin, game_bin)
    floods(tool_bin, game_bin)


if __name__ == "__main__":
    main()
