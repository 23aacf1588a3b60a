"""The update check at start-up, against a fixture update server on loopback.

The whole file runs in namespaces of its own (sandbox): the fixture server
and the tool see only their own loopback, so port 80 is free to use and
nothing reaches another machine. The download address is "opened" by a
stand-in xdg-open early in PATH that writes down its arguments.
"""

import os
import socket
import tempfile
import threading
import unittest

import sandbox
from fixtures import free_port
from toolrun import Tool
from waits import PATIENCE

sandbox.enter()

QUESTION = "Would you like to download the new version of Morvellan? [y/N]"


def ok_reply(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


class UpdateServer:
    """Answers every connection with one canned reply; a silent server keeps
    the connection open and says nothing until the client hangs up."""

    def __init__(self, reply, port=0, silent=False):
        self.reply = reply
        self.silent = silent
        self.requests = []
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        self._sock.listen(8)
        self._sock.settimeout(0.5)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(PATIENCE)
                request = b""
                try:
                    while b"\r\n\r\n" not in request:
                        piece = conn.recv(4096)
                        if not piece:
                            break
                        request += piece
                    with self._lock:
                        self.requests.append(request)
                    if not self.silent:
                        conn.sendall(self.reply)
                    else:
                        while conn.recv(4096):
                            pass
                except OSError:
                    pass

    def seen(self):
        with self._lock:
            return list(self.requests)

    def close(self):
        self._stop.set()
        self._thread.join(10)
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ini(host, **keys):
    values = {"HttpPort": str(free_port()), "OverrideHost": host}
    values.update(keys)
    return "[Morvellan]\n" + "".join(f"{k}={v}\n" for k, v in values.items())


class UpdateCheckTest(unittest.TestCase):
    def setUp(self):
        # A stand-in opener, found through PATH as the real one would be.
        self.bin = tempfile.TemporaryDirectory(prefix="morvellan-bin-")
        self.opened = os.path.join(self.bin.name, "opened.txt")
        opener = os.path.join(self.bin.name, "xdg-open")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '{self.opened}'\n")
        os.chmod(opener, 0o755)
        self._path = os.environ.get("PATH", "")
        os.environ["PATH"] = self.bin.name + os.pathsep + self._path

    def tearDown(self):
        os.environ["PATH"] = self._path
        self.bin.cleanup()

    def _read_opened(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def test_answers_on_the_terminal(self):
        address = b"http://dl.example/Morvellan-1.2.0.zip"
        rows = [
            # (answer, opener's arguments)
            ("n", []),
            ("", []),
            ("yes please", []),
            ("y", ["1", address.decode()]),
            ("YES", ["1", address.decode()]),
        ]
        for answer, expected in rows:
            with self.subTest(answer=answer), \
                    UpdateServer(ok_reply(b"1.2.0\r\n" + address + b"\r\n")) as server, \
                    Tool(ini(f"127.0.0.1:{server.port}"), terminal=True, stop_by="exit") as tool:
                tool.wait_text("Checking version..\nNew version, 1.2.0, is available\n",
                               timeout=PATIENCE)
                tool.wait_text(QUESTION, timeout=PATIENCE)
                tool.send(answer)
                tool.send("plist")
                tool.wait_text("##\tCommunity ID", timeout=PATIENCE)
                if expected:
                    tool.wait_for(lambda t: self._read_opened() == expected, PATIENCE,
                                  name=f"opener called with {expected}")
                self.assertEqual(self._read_opened(), expected)
                self.assertEqual(
                    server.seen(),
                    [f"GET /version.txt HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                     "Content-Type: text\r\n\r\n".encode()])
                if os.path.exists(self.opened):
                    os.remove(self.opened)

    def test_refused_address_is_never_offered(self):
        for address in (b"file:///usr/bin/xterm", b"/usr/bin/xterm", b"xterm -e sh"):
            with self.subTest(address=address), \
                    UpdateServer(ok_reply(b"1.2.0\r\n" + address)) as server, \
                    Tool(ini(f"127.0.0.1:{server.port}"), terminal=True, stop_by="exit") as tool:
                tool.wait_text("New version, 1.2.0, is available\nDownload address refused..\n",
                               timeout=PATIENCE)
                tool.send("plist")
                tool.wait_text("##\tCommunity ID", timeout=PATIENCE)
                self.assertNotIn(QUESTION, tool.text())
                self.assertEqual(self._read_opened(), [])

    def test_unattended_start_never_waits(self):
        # Standard input is a pipe, not a terminal: the answer is No at once.
        with UpdateServer(ok_reply(b"1.2.0\r\nhttp://dl.example/")) as server, \
                Tool(ini=ini(f"127.0.0.1:{server.port}")) as tool:
            tool.wait_for("New version, 1.2.0, is available\n", timeout=PATIENCE)
            tool.send("plist")
            tool.wait_for("##\tCommunity ID", timeout=PATIENCE)
            self.assertNotIn("Would you like", tool.output)
            self.assertEqual(self._read_opened(), [])

    def test_start_up_goes_on_after_every_outcome(self):
        rows = [
            # (reply, silent, line)
            (ok_reply(b"1.1.0\r\nhttp://dl.example/"), False, "Version is up to date..\n"),
            (b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", False,
             "Error retrieving version information..\n"),
            (b"", True, "Error retrieving version information..\n"),
        ]
        for reply, silent, line in rows:
            with self.subTest(line=line, silent=silent), \
                    UpdateServer(reply, silent=silent) as server, \
                    Tool(ini=ini(f"127.0.0.1:{server.port}")) as tool:
                tool.wait_for("Checking version..\n" + line, timeout=PATIENCE)
                tool.send("plist")
                tool.wait_for("##\tCommunity ID", timeout=PATIENCE)

    def test_plain_host_means_port_80(self):
        if not sandbox.inside():
            self.skipTest("port 80 is used only inside the test's own namespaces")
        with UpdateServer(ok_reply(b"1.1.0\r\nhttp://dl.example/"), port=80) as server, \
                Tool(ini=ini("127.0.0.1")) as tool:
            tool.wait_for("Checking version..\nVersion is up to date..\n", timeout=PATIENCE)
            self.assertIn(b"Host: 127.0.0.1\r\n", server.seen()[0])
        # Nobody on port 80 now.
        with Tool(ini=ini("127.0.0.1")) as tool:
            tool.wait_for("Checking version..\nError finding version server..\n",
                          timeout=PATIENCE)

    def test_no_check_when_switched_off(self):
        with UpdateServer(ok_reply(b"1.2.0\r\nhttp://dl.example/")) as server, \
                Tool(ini=ini(f"127.0.0.1:{server.port}", CheckForUpdates="0")) as tool:
            tool.wait_for("streaming\n", timeout=PATIENCE)
            tool.send("plist")
            tool.wait_for("##\tCommunity ID", timeout=PATIENCE)
            self.assertNotIn("Checking version", tool.output)
            self.assertEqual(server.seen(), [])


if __name__ == "__main__":
    unittest.main()
