"""A WebSocket client that stops reading: it opens /ws with a tiny receive window, says
"ready", waits for a line on stdin, then drains what reached it and prints how many
messages contained the given text."""
import base64
import os
import socket
import sys
import time

port, needle = int(sys.argv[1]), sys.argv[2].encode()
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(
    (
        f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ).encode()
)
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
print("ready", flush=True)
sys.stdin.readline()
s.settimeout(2.0)
data = b""
# Bounded even when messages keep coming (a link that notifies by itself).
drain_until = time.time() + 10
while time.time() < drain_until:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        break
    data += chunk
print(data.count(needle), flush=True)
