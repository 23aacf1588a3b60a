"""Runs the real tool as a process for system tests.

The tool reads Morvellan.ini from its working directory, so each run gets a
fresh temporary directory. Its console is its stdin/stdout: lines are
collected by a reader thread and waited for with time-outs that are generous
on purpose (sanitizer builds are slow); nothing here asserts on timing.
"""
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time

TOOL = os.environ.get("MORVELLAN_BIN", "")
BUILD = os.environ.get("MORVELLAN_BUILD", "")
WAIT = 30.0


def action_link(page, action, player):
    """The target of a player's "report" or "votekick" link as the status
    page gives it: the tool refuses an action whose link does not carry the
    run's token, which only the page knows."""
    found = re.search(r'href="(/%s\?%d&token=[0-9a-f]+)"' % (re.escape(action), player), page)
    if found is None:
        raise AssertionError(f"no {action} link for {player} in the page:\n{page}")
    return found.group(1)


def free_port():
    """A TCP port that was free on loopback a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Tool:
    def __init__(self, ini=None, env=None, cwd=None, argv_prefix=()):
        if not TOOL:
            raise RuntimeError("MORVELLAN_BIN is not set")
        self._tmp = None
        if cwd is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="morvellan-")
            cwd = self._tmp.name
        self.cwd = cwd
        if ini is not None:
            with open(os.path.join(cwd, "Morvellan.ini"), "w") as f:
                f.write(ini)
        self.output = ""
        self._cond = threading.Condition()
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            list(argv_prefix) + [TOOL], cwd=cwd, env=full_env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                break
            with self._cond:
                self.output += chunk.decode("latin-1")
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text, timeout=WAIT, start=0):
        """Waits until `text` appears in the output after index `start`;
        returns the index just past it. Raises AssertionError on time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                i = self.output.find(text, start)
                if i >= 0:
                    return i + len(text)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{text!r} not seen within {timeout} s; output so far:\n{self.output}")
                self._cond.wait(min(left, 0.5))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode("latin-1"))
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_exit(self, timeout=WAIT):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def stop(self):
        """Ends the tool the way a user closing it would (SIGTERM)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                if pipe is not None:
                    pipe.close()
            except OSError:
                pass  # unsent input to a tool that has gone
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
