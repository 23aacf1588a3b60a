"""The accept loop of the programs here that listen as another machine's
program would; a module they import, not a program of its own. The
programs run as programs/NAME.py, so Python finds it beside them.

A listener ends of itself when its time is up: one that a failed or killed
test leaves behind does not hold its port for long.
"""

import socket
import time


def accept_for(address, port, seconds, handle, backlog=16,
               announce=lambda: print("listening", flush=True)):
    """Listens on ADDRESS PORT, calls announce() once it does, and hands
    every connection to handle() for `seconds`."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(backlog)
    s.settimeout(1)
    announce()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        handle(c)
