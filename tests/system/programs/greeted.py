"""Exits 0 when the greeter's "hi" arrives within TIMEOUT seconds, 1 when
the connection fails, 3 on any other answer.

    greeted.py ADDRESS PORT TIMEOUT [SOURCE]
"""

import socket
import sys

try:
    source = (sys.argv[4], 0) if len(sys.argv) > 4 else None
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]),
                                 source_address=source)
    sys.exit(0 if s.recv(2) == b"hi" else 3)
except OSError:
    sys.exit(1)
