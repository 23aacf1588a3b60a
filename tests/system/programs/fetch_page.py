"""Asks the tool on loopback at PORT for TARGET and prints the whole answer.

    fetch_page.py PORT TARGET
"""

import socket
import sys

s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
s.sendall(("GET %s HTTP/1.1\r\nHost: localhost:%s\r\n\r\n" % (sys.argv[2], sys.argv[1])).encode())
data = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode("latin-1"))
