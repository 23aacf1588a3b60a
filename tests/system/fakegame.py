"""Starts the simulated game (tools/fakegame) and drives it by its commands.

Standard library only. The binary is found through MORVELLAN_BUILD, or given.
Every command waits for the game's answer and raises on "error ...".
"""

import os
import queue
import subprocess
import threading


def fakegame_binary():
    build = os.environ.get("MORVELLAN_BUILD", "")
    return os.path.join(build, "tools", "fakegame", "iw5mp.exe")


def running_games():
    """Ids of every process whose comm is exactly iw5mp.exe."""
    ids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().rstrip("\n") == "iw5mp.exe":
                    ids.append(int(entry))
        except OSError:
            pass
    return sorted(ids)


class FakeGameError(RuntimeError):
    pass


class FakeGame:
    """One simulated game process. Use as a context manager."""

    def __init__(self, omit=(), binary=None, comm=None, timeout=30.0, prefix=()):
        """`prefix` runs the game under another program, e.g. in a network
        namespace: ["ip", "netns", "exec", NAME]."""
        self.timeout = timeout
        args = list(prefix) + [binary or fakegame_binary()] + [f"--omit={n}" for n in omit]
        if comm is not None:
            args.append(f"--comm={comm}")
        self.proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self._next_line()
        if not ready.startswith("ready "):
            self.proc.kill()
            self.close()
            raise FakeGameError(f"unexpected start line: {ready!r}")
        self.pid = int(ready.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _next_line(self):
        try:
            line = self._lines.get(timeout=self.timeout)
        except queue.Empty:
            raise FakeGameError("the simulated game did not answer") from None
        if line is None:
            raise FakeGameError("the simulated game has ended")
        return line

    def send(self, command):
        """Sends one command line and waits for its answer."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self._next_line()
        if answer != "ok":
            raise FakeGameError(f"{command!r}: {answer}")

    # --- the commands -----------------------------------------------------
    def local_id(self, community_id):
        self.send(f"localid {community_id}")

    def join(self, slot, community_id, address, port, name):
        self.send(f"join {slot} {community_id} {address} {port} {name}")

    def rename(self, slot, name):
        self.send(f"rename {slot} {name}")

    def leave(self, slot):
        self.send(f"leave {slot}")

    def chat(self, text):
        self.send(f"chat {text}")

    def chat_many(self, count, prefix):
        self.send(f"chatmany {count} {prefix}")

    def chat_counts(self, start, total):
        self.send(f"chatcount {start} {total}")

    def kill(self, victim, attacker):
        self.send(f"kill {victim} {attacker}")

    def kill_count(self, total):
        self.send(f"killcount {total}")

    def server(self, max_clients, name=""):
        self.send(f"server {max_clients} {name}".rstrip())

    def host(self, address, port):
        self.send(f"host {address} {port}")

    def omit(self, signature):
        self.send(f"omit {signature}")

    def restore(self, signature):
        self.send(f"restore {signature}")

    # --- ending -----------------------------------------------------------
    def exit(self):
        """Asks the game to end and waits for it."""
        if self.proc.poll() is None:
            try:
                self.send("exit")
            except (FakeGameError, OSError):
                pass
        return self.close()

    def close(self):
        try:
            self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exit()
        return False
