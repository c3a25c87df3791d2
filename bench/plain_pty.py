#!/usr/bin/env python3
"""The yardstick of bench/terminal-flood: a plain reader of a pseudo-terminal.

plain_pty.py COLS ROWS [--paste FILE] [--count N] -- PROGRAM [ARGS...]

Starts N copies (1 by default) of the program at once, each in a
pseudo-terminal of its own of COLS x ROWS (echo on, as a terminal's is) and
its own session, reads each one's output in 16 KiB reads until its end, and
prints as JSON the seconds from the start to each end and the bytes read.
With --paste, the bytes of FILE are written into each terminal's input as
fast as it takes them, while its output is read (a paste with echo on).
"""
import fcntl
import json
import os
import pty
import selectors
import struct
import sys
import termios
import time


def main():
    args = sys.argv[1:]
    cols, rows = int(args[0]), int(args[1])
    args = args[2:]
    paste = b""
    count = 1
    while args[0] != "--":
        if args[0] == "--paste":
            with open(args[1], "rb") as f:
                paste = f.read()
        elif args[0] == "--count":
            count = int(args[1])
        args = args[2:]
    program = args[1:]
    sel = selectors.DefaultSelector()
    runs = []
    start = time.monotonic()
    for _ in range(count):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        pid = os.fork()
        if pid == 0:
            os.close(master)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            if slave > 2:
                os.close(slave)
            os.execvp(program[0], program)
        os.close(slave)
        os.set_blocking(master, False)
        run = {"fd": master, "pid": pid, "read": 0, "sent": 0, "end": None}
        runs.append(run)
        sel.register(master, selectors.EVENT_READ | (selectors.EVENT_WRITE if paste else 0), run)
    left = count
    while left:
        for key, events in sel.select():
            run = key.data
            fd = run["fd"]
            if events & selectors.EVENT_WRITE and run["sent"] < len(paste):
                try:
                    run["sent"] += os.write(fd, paste[run["sent"]:run["sent"] + 65536])
                except BlockingIOError:
                    pass
                if run["sent"] >= len(paste):
                    sel.modify(fd, selectors.EVENT_READ, run)
            if events & selectors.EVENT_READ:
                try:
                    data = os.read(fd, 16384)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    run["read"] += len(data)
                    continue
                run["end"] = time.monotonic() - start
                sel.unregister(fd)
                os.close(fd)
                os.waitpid(run["pid"], 0)
                left -= 1
    print(json.dumps({"seconds": [r["end"] for r in runs], "bytes": [r["read"] for r in runs]}))


if __name__ == "__main__":
    main()
