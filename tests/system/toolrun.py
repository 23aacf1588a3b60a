"""Runs the tool in a fresh directory on a pseudo-terminal, as a user would.

On a terminal the tool also sets its title (an escape sequence in its
output), so tests can read the titles as well as the console lines. Standard
library only.
"""

import os
import pty
import re
import signal
import subprocess
import tempfile
import termios
import threading
import time

TITLE = re.compile(r"\x1b\]0;(.*?)\x07")


class Tool:
    def __init__(self, ini_text="", command=None):
        self.dir = tempfile.TemporaryDirectory(prefix="morvellan-")
        with open(os.path.join(self.dir.name, "Morvellan.ini"), "w") as f:
            f.write(ini_text)
        master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO  # our own input is not part of the output
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        self._stderr = open(os.path.join(self.dir.name, "stderr.txt"), "w+")
        self.proc = subprocess.Popen(
            command or [os.environ["MORVELLAN_BIN"]], stdin=slave, stdout=slave,
            stderr=self._stderr, cwd=self.dir.name, start_new_session=True)
        os.close(slave)
        self._master = master
        self._raw = ""
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self._master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            with self._lock:
                self._raw += chunk.decode("latin-1").replace("\r\n", "\n")
                self._lock.notify_all()

    def raw(self):
        with self._lock:
            return self._raw

    def text(self):
        """What the tool printed, without the title escapes."""
        return TITLE.sub("", self.raw())

    def titles(self):
        return TITLE.findall(self.raw())

    def count(self, needle):
        return self.text().count(needle)

    def wait_for(self, predicate, timeout=90.0, what="condition"):
        """Waits until predicate(tool) holds; fails with the output if not."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    if predicate(self):
                        return
                    raise AssertionError(
                        f"timed out waiting for {what}; output so far:\n{self.text()}"
                        f"\ntitles: {self.titles()[-5:]}\nstderr: {self.stderr()}")
                self._lock.wait(min(left, 0.5))

    def wait_text(self, needle, count=1, timeout=90.0):
        self.wait_for(lambda t: t.count(needle) >= count, timeout, repr(needle))

    def wait_title(self, title, timeout=90.0):
        self.wait_for(lambda t: t.titles()[-1:] == [title], timeout, f"title {title!r}")

    def send(self, line):
        os.write(self._master, (line + "\n").encode())

    def stderr(self):
        self._stderr.flush()
        self._stderr.seek(0)
        return self._stderr.read()

    def stop(self, timeout=60.0):
        """Ends the tool: "exit", then the Enter that the exit path waits for."""
        if self.proc.poll() is None:
            try:
                self.send("exit")
                self.send("")
                self.proc.wait(timeout=timeout)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self._reader.join(timeout=10)
        try:
            os.close(self._master)
        except OSError:
            pass
        self._stderr.close()
        self.dir.cleanup()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
