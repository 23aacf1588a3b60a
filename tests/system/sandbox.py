"""Runs a system test in namespaces of its own: network, process ids, mounts.

`enter()` is called at the top of a test module, before anything starts. It
runs the test again under `unshare --net --pid --fork --mount-proc`, so that
  - the test, the tool and everything they start see only their own
    loopback: the fixed ports (3060, 3061...) never clash with another
    program on the machine, and nothing the test does reaches another host;
  - /proc shows only the test's own processes: the tool finds the simulated
    game this test started, never one that another test runs at the same time.
Needs root; without it the test stays where it is and says so. The
namespaces end with the test.
"""

import os
import subprocess
import sys

_MARK = "MORVELLAN_SANDBOXED"
_UNSHARE = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child"]


def inside():
    return os.environ.get(_MARK) == "1"


def enter():
    if inside():
        if os.getpid() == 1:  # set up once, by the first process in here
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return True
    probe = subprocess.run(_UNSHARE + ["true"], capture_output=True)
    if probe.returncode != 0:
        print("sandbox: staying in the machine's namespaces: "
              + probe.stderr.decode(errors="replace").strip(), file=sys.stderr)
        return False
    sys.stdout.flush()
    sys.stderr.flush()
    os.environ[_MARK] = "1"
    # Under "python -m unittest" argv[0] is not a path; rebuild the command.
    os.execvp(_UNSHARE[0], _UNSHARE + [sys.executable, "-m", "unittest"] + sys.argv[1:])
    return False  # not reached


def add_loopback_address(address_with_prefix):
    """A second local address, not 127.0.0.1, as other machines' packets would
    arrive on; only inside the sandbox."""
    if not inside():
        raise RuntimeError("not in the sandbox")
    subprocess.run(["ip", "addr", "add", address_with_prefix, "dev", "lo"], check=True)
