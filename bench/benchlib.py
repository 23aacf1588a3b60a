"""Pieces shared by the process-level benchmarks: namespaces of their own, the
simulated 18-player match, the release tool started in a scratch directory.
Standard library only."""

import os
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
from fakegame import FakeGame  # noqa: E402,F401  (re-exported)

HTTP_PORT = 3060
LOCAL_ID = 76561198000000001


def build_dir(argv_index=1):
    """The build directory given on the command line, or build/release."""
    if len(sys.argv) > argv_index:
        return os.path.abspath(sys.argv[argv_index])
    return os.path.join(ROOT, "build", "release")


def binaries(build):
    return (os.path.join(build, "app", "morvellan"),
            os.path.join(build, "tools", "fakegame", "iw5mp.exe"))


def reexec_in_namespaces():
    """Runs this script again in network, process-id and mount namespaces of
    its own, so the fixed ports and the game it sees are its own."""
    if os.environ.get("MORVELLAN_BENCH_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    os.environ["MORVELLAN_BENCH_NS"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child",
                          sys.executable] + sys.argv)


def full_match(game, host="10.30.0.5"):
    """Eighteen players with colour codes and markup in their names. `host`
    is the host's address: 10.30.0.1 is the local player."""
    game.local_id(LOCAL_ID)
    game.server(18, "Bench Server")
    for slot in range(18):
        game.join(slot, LOCAL_ID + slot, f"10.30.0.{slot + 1}", 28960 + slot,
                  f"^{slot % 10}Player <{slot}>")
    game.host(host, 28960 + int(host.rsplit(".", 1)[1]) - 1)


def chat_and_kills(game):
    """Lines the monitor shows only when they come while it watches."""
    for n in range(6):
        game.chat(f"Player <{n}>^7: a line of chat to fill the box")
        game.kill(n, n + 1)


def page(port=HTTP_PORT, timeout=10):
    with urllib.request.urlopen(f"http://localhost:{port}/", timeout=timeout) as reply:
        return reply.read().decode("latin-1")


class ToolProcess:
    """The tool in a scratch directory with the given INI lines; its console
    goes to a file. Ends with "exit" (or a kill if that does not work)."""

    def __init__(self, tool_bin, ini=""):
        self.work = tempfile.TemporaryDirectory(prefix="morvellan-bench-")
        with open(os.path.join(self.work.name, "Morvellan.ini"), "w") as f:
            f.write("[Morvellan]\n" + ini)
        self.console_path = os.path.join(self.work.name, "console.txt")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([tool_bin], cwd=self.work.name, stdin=subprocess.PIPE,
                                     stdout=open(self.console_path, "w"),
                                     stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def console(self):
        with open(self.console_path, errors="replace") as f:
            return f.read()

    def wait_text(self, text, timeout=60.0):
        deadline = time.monotonic() + timeout
        while text not in self.console():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"the tool never printed {text!r}; it said:\n"
                                 + self.console()[-3000:])
            time.sleep(0.01)
        return time.monotonic() - self.started

    def status(self, field):
        """A /proc/PID/status field in kB (VmRSS, VmHWM) or a count (Threads)."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def close(self):
        try:
            if self.proc.poll() is None:
                self.proc.stdin.write(b"exit\n\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.work.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
