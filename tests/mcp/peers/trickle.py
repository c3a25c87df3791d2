#!/usr/bin/env python3
"""A local process that opens many connections to a server and sends the
head of a request one byte at a time, never finishing it.

    trickle.py PORT COUNT INTERVAL DEADLINE

Opens COUNT connections (each sends its first byte at once) and prints
"opened". Then, every INTERVAL seconds, sends one more byte on every
connection still open. Prints "closed LONGEST" once the server has closed or
refused them all (LONGEST: the most seconds one of them stayed open), or
"open K" when K are still open DEADLINE seconds after "opened", and ends.
"""
import errno
import resource
import selectors
import socket
import sys
import time

port, count, interval, deadline = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = count + 256
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(hard, want), hard))

HEAD = b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Slow: " + b"a" * 4096

sel = selectors.DefaultSelector()
conns = {}  # socket -> [bytes sent, opened at]
longest = 0.0


def close(s):
    global longest
    longest = max(longest, time.monotonic() - conns[s][1])
    sel.unregister(s)
    s.close()
    del conns[s]


for _ in range(count):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        s.send(HEAD[:1])
    except OSError:
        # Refused or reset at once.
        s.close()
        continue
    s.setblocking(False)
    conns[s] = [1, time.monotonic()]
    sel.register(s, selectors.EVENT_READ)
print("opened", flush=True)

start = time.monotonic()
next_tick = start + interval
while conns and time.monotonic() - start < deadline:
    for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if not data:
            close(s)
    if time.monotonic() >= next_tick:
        next_tick = time.monotonic() + interval
        for s in list(conns):
            at = conns[s][0] % len(HEAD)
            try:
                s.send(HEAD[at:at + 1])
                conns[s][0] += 1
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                    close(s)
if conns:
    print("open", len(conns), flush=True)
else:
    print("closed", round(longest, 3), flush=True)
