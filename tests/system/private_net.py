"""Gives the test process a network namespace of its own.

Called once, before any thread or child process starts: from then on the
test, the tool and every program they start see only their own loopback
(and whatever interfaces the test adds), so fixed ports such as 3060 and
3061 never clash with other programs on the machine, and nothing the test
does reaches any other host. Needs root (CAP_SYS_ADMIN); without it the test
stays in the machine's namespace and says so.
"""

import ctypes
import os
import subprocess
import sys

CLONE_NEWNET = 0x40000000

_entered = None


def enter():
    """Enters a fresh network namespace with loopback up; True on success."""
    global _entered
    if _entered is not None:
        return _entered
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        print(f"private_net: staying in the machine's namespace "
              f"({os.strerror(ctypes.get_errno())})", file=sys.stderr)
        _entered = False
        return False
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    _entered = True
    return True


def add_address(address_with_prefix):
    """Adds an address to our own loopback (only inside our namespace): a
    second local address that is not 127.0.0.1, as another machine's
    packets would arrive on."""
    if not _entered:
        raise RuntimeError("not in a private network namespace")
    subprocess.run(["ip", "addr", "add", address_with_prefix, "dev", "lo"], check=True)
