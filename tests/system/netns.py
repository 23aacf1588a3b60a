"""Test hosts in network namespaces of a test's own: running commands in
them, and a tiny server and client to see whether a connection gets through
a firewall. Standard library only."""

import shutil
import subprocess

# Accepts on ADDRESS PORT for at most ten minutes and greets each
# connection with "hi"; prints "listening" once it listens.
SERVER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
s.settimeout(1)
print("listening", flush=True)
end = time.monotonic() + 600
while time.monotonic() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.sendall(b"hi")
    c.close()
"""

# ADDRESS PORT TIMEOUT [SOURCE]: exits 0 when the server's greeting arrives
# within TIMEOUT seconds, 1 when the connection fails.
CLIENT = r"""
import socket, sys
try:
    source = (sys.argv[4], 0) if len(sys.argv) > 4 else None
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]),
                                 source_address=source)
    sys.exit(0 if s.recv(2) == b"hi" else 3)
except OSError:
    sys.exit(1)
"""


def run(*args, check=True, timeout=120):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=check, timeout=timeout)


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
