"""Accepts on ADDRESS PORT for at most ten minutes and greets each
connection with "hi"; prints "listening" once it listens.

    greeter.py ADDRESS PORT
"""

import sys

from accept_loop import accept_for


def greet(c):
    c.sendall(b"hi")
    c.close()


accept_for(sys.argv[1], int(sys.argv[2]), 600, greet)
