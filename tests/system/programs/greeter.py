"""Accepts on ADDRESS PORT for at most ten minutes and greets each
connection with "hi"; prints "listening" once it listens.

    greeter.py ADDRESS PORT
"""

import socket
import sys
import time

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
