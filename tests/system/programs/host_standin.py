"""A stand-in for the host's tool on the admin port PORT (all addresses),
for at most five minutes. It answers pings, polls and registrations as the
tool does; how it treats a vote is set by a line on its standard input:
"good" answers, "cut-header" sends part of the reply header and closes,
"cut-text" announces a text longer than it sends and closes, "mute" holds
the connection without a word until the client hangs up. Every event is a
line on its standard output.

    host_standin.py PORT
"""

import struct
import sys
import threading

from accept_loop import accept_for

mode = ["good"]
lock = threading.Lock()
def say(text):
    with lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
def read(c, n):
    data = b""
    while len(data) < n:
        piece = c.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data
def header(kind, length):
    return b"ZOLK" + struct.pack("<hh", kind, length)
def serve(c):
    try:
        with c:
            c.settimeout(300)
            _, kind, length = struct.unpack("<4shh", read(c, 8))
            body = read(c, length) if length > 0 else b""
            if kind == 1 and body[:2] == b"\0\0":
                c.sendall(header(2, 0))
                say("ping")
            elif kind == 1:
                c.sendall(header(2, 8) + struct.pack("<HHI", 1, 0, 2))
                say("poll")
            elif kind == 4:
                c.sendall(header(4, 4) + struct.pack("<I", 0x5eed))
                say("register")
            elif kind == 5:
                m = mode[0]
                say("vote " + m)
                if m == "good":
                    c.sendall(header(3, 19) + b"Votekick successful")
                elif m == "cut-header":
                    c.sendall(header(3, 19)[:5])
                elif m == "cut-text":
                    c.sendall(header(3, 40) + b"Votekick succ")
                elif m == "mute":
                    while c.recv(4096):
                        pass
                    say("hung up")
    except (OSError, EOFError, struct.error):
        pass
def commands():
    for line in sys.stdin:
        mode[0] = line.strip()
        say("mode " + mode[0])
threading.Thread(target=commands, daemon=True).start()
accept_for("0.0.0.0", int(sys.argv[1]), 300,
           lambda c: threading.Thread(target=serve, args=(c,), daemon=True).start(),
           backlog=64, announce=lambda: say("listening"))
