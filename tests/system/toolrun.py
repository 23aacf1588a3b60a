"""Runs the real tool as a process for system tests.

The tool reads Morvellan.ini from its working directory, so each run gets a
fresh temporary directory unless the test gives one. Its console is either
on pipes (stdout and stderr together) or, with terminal=True, on a
pseudo-terminal as a user would have it: there the tool also sets its title
(an escape sequence in its output), which titles() reads, and stderr goes to
a file of its own. A reader thread collects the output; every wait has a
time-out and fails with the output so far.

`stop()` ends the tool the way the test asked for: by default as a user
closing its window would (SIGTERM), with stop_by="exit" through its console
("exit", then the Enter the exit path waits for). Either way a tool that
does not end is killed.
"""
import os
import pty
import re
import signal
import subprocess
import termios
import threading
import time

from waits import PATIENCE, WAIT
from workdir import working_dir

TOOL = os.environ.get("MORVELLAN_BIN", "")
TITLE = re.compile(r"\x1b\]0;(.*?)\x07")
# The start of a settings file that keeps the tool from asking the update
# server; tests add their own keys after it.
QUIET = "[Morvellan]\nCheckForUpdates=0\n"


class Tool:
    def __init__(self, ini=None, *, terminal=False, stop_by="signal", command=None,
                 argv_prefix=(), env=None, cwd=None):
        """`ini`: the settings file's text (None: no file). `command`
        replaces the tool's own path (a wrapper that runs it);
        `argv_prefix` goes before it."""
        if stop_by not in ("signal", "exit"):
            raise ValueError(stop_by)
        if command is None and not TOOL:
            raise RuntimeError("MORVELLAN_BIN is not set")
        self._stop_by = stop_by
        cwd, self._tmp = working_dir(cwd, "morvellan-", "Morvellan.ini", ini)
        self.cwd = cwd
        self._output = ""
        self._cond = threading.Condition()
        full_env = dict(os.environ)
        full_env.update(env or {})
        argv = list(argv_prefix) + list(command or [TOOL])
        self._master = None
        self._stderr = None
        self._terminal = terminal
        if terminal:
            master, slave = pty.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[3] &= ~termios.ECHO  # our own input is not part of the output
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            self._stderr = open(os.path.join(cwd, "stderr.txt"), "w+")
            self.proc = subprocess.Popen(argv, cwd=cwd, env=full_env, stdin=slave, stdout=slave,
                                         stderr=self._stderr, start_new_session=True)
            os.close(slave)
            self._master = master
            target = self._read_terminal
        else:
            self.proc = subprocess.Popen(argv, cwd=cwd, env=full_env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            target = self._read_pipe
        self._reader = threading.Thread(target=target, daemon=True)
        self._reader.start()

    # ---- reading ----

    def _add(self, text):
        with self._cond:
            self._output += text
            self._cond.notify_all()

    def _read_pipe(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                break
            self._add(chunk.decode("latin-1"))
        self._add("")

    def _read_terminal(self):
        while True:
            try:
                chunk = os.read(self._master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            self._add(chunk.decode("latin-1").replace("\r\n", "\n"))
        self._add("")

    def raw(self):
        """Everything the tool printed, title escapes included."""
        with self._cond:
            return self._output

    @property
    def output(self):
        """What the tool printed, without the title escapes (which it
        writes only to a terminal)."""
        raw = self.raw()
        return TITLE.sub("", raw) if self._terminal else raw

    def text(self):
        return self.output

    def titles(self):
        return TITLE.findall(self.raw())

    def count(self, needle):
        return self.output.count(needle)

    def stderr(self):
        """On a terminal, what the tool wrote to stderr (on pipes it is part
        of the output)."""
        if self._stderr is None:
            return ""
        self._stderr.flush()
        self._stderr.seek(0)
        return self._stderr.read()

    def _ended(self):
        return self.proc.poll() is not None and not self._reader.is_alive()

    def wait_for(self, what, timeout=WAIT, start=0, *, name=None):
        """Waits until the text `what` appears in the output at or after
        index `start` and returns the index just past it; or, when `what`
        is callable, until what(self) holds. Raises AssertionError when the
        time runs out or the tool has ended without it."""
        if callable(what):
            holds = what
            name = name or "condition"
        else:
            def holds(_):
                return self.output.find(what, start) >= 0
            name = name or repr(what)
        deadline = time.monotonic() + timeout
        with self._cond:
            while not holds(self):
                left = deadline - time.monotonic()
                if left <= 0 or self._ended():
                    if holds(self):
                        break
                    raise AssertionError(
                        f"{name} not seen within {timeout} s; output so far:\n{self.output}"
                        f"\ntitles: {self.titles()[-5:]}\nstderr: {self.stderr()}")
                self._cond.wait(min(left, 0.5))
        if callable(what):
            return None
        return self.output.find(what, start) + len(what)

    def wait_text(self, needle, count=1, timeout=PATIENCE):
        """Waits until `needle` was printed `count` times."""
        self.wait_for(lambda t: t.count(needle) >= count, timeout, name=repr(needle))

    def wait_title(self, title, timeout=PATIENCE):
        self.wait_for(lambda t: t.titles()[-1:] == [title], timeout, name=f"title {title!r}")

    # ---- input and the end ----

    def send(self, line):
        data = (line + "\n").encode("latin-1")
        if self._master is not None:
            os.write(self._master, data)
        else:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_exit(self, timeout=WAIT):
        code = self.proc.wait(timeout)
        self._reader.join(timeout)
        return code

    def stop(self, timeout=None):
        """Ends the tool if it still runs (see the module's notes) and
        frees its directory; returns its exit code."""
        if self.proc.poll() is None:
            if self._stop_by == "exit":
                self._end(timeout or PATIENCE, self._exit_through_console)
            else:
                self._end(timeout or WAIT, lambda: self.proc.send_signal(signal.SIGTERM))
        self._reader.join(10)
        if self._master is not None:
            try:
                os.close(self._master)
            except OSError:
                pass
            self._master = None
        for pipe in (self.proc.stdin, self.proc.stdout, self._stderr):
            try:
                if pipe is not None:
                    pipe.close()
            except OSError:
                pass  # unsent input to a tool that has gone
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return self.proc.returncode

    def _exit_through_console(self):
        self.send("exit")
        self.send("")

    def _end(self, timeout, how):
        try:
            how()
            self.proc.wait(timeout)
            return
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self._stop_by == "exit":
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
                return
            except subprocess.TimeoutExpired:
                pass
        self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
