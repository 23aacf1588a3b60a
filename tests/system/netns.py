"""Test hosts in network namespaces of a test's own: running commands in
them, and the small programs in programs/ that play a host's part (a
greeter and its client to see whether a connection gets through a
firewall, a page fetcher, stand-ins for another player's tool). Standard
library only."""

import os
import shutil
import subprocess
import sys

PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "programs")


def program(name, *args):
    """The command that runs programs/NAME.py with the given arguments."""
    return [sys.executable, os.path.join(PROGRAMS, name + ".py"), *map(str, args)]


def run(*args, check=True, timeout=120):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        # What the command said is what tells one failure from another.
        raise RuntimeError(f"{' '.join(args)}: exit {done.returncode}: {done.stderr.strip()}")
    return done


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


def why_no_namespaces(probe, tools=("ip", "nft")):
    """None when namespaces with nftables can be made here, else the reason."""
    for tool in tools:
        if shutil.which(tool) is None:
            return f"needs {tool}"
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        return "cannot create network namespaces"
    try:
        r = run(*in_ns(probe, "nft", "add", "table", "inet", "probe"), check=False)
        if r.returncode != 0:
            return "no nftables in the kernel: " + r.stderr.strip()
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None
