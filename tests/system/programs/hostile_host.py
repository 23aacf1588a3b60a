"""A host's tool as an attacker would script it, on ADDRESS PORT for at
most ten minutes: pongs, hands out a key, answers every poll with "1
needed, 200 votes against TARGET" and every vote with success. Prints
"listening" once it listens.

    hostile_host.py ADDRESS PORT TARGET
"""

import struct
import sys

from accept_loop import accept_for

address, port, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def header(kind, length):
    return b"ZOLK" + struct.pack("<hh", kind, length)

def read(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data

def answer(c):
    c.settimeout(5)
    try:
        head = read(c, 8)
        if len(head) == 8 and head[:4] == b"ZOLK":
            kind, length = struct.unpack("<hh", head[4:])
            body = read(c, max(length, 0))
            if kind == 1 and body[:2] == b"\0\0":
                c.sendall(header(2, 0))
            elif kind == 1:
                c.sendall(header(2, 4) + struct.pack("<HHI", 1, 1, 1) +
                          struct.pack("<QB7x", target, 200))
            elif kind == 4:
                c.sendall(header(4, 4) + struct.pack("<I", 0xBEEF))
            elif kind == 5:
                text = b"Votekick successful"
                c.sendall(header(3, len(text)) + text)
    except OSError:
        pass
    c.close()

accept_for(address, port, 600, answer)
