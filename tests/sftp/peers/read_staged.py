#!/usr/bin/python3
"""Another user of the server, trying to read what a copy writes.

  read_staged.py FOLDER MARK STOPFILE SECONDS

Opens every entry of FOLDER it may, over and over, keeps what it opened a
little while and reads it again (a file opened while it was open to others
keeps being readable through that descriptor). Prints "LEAK name" and ends
with 1 as soon as a read holds MARK; ends with 0 once STOPFILE exists, and
with 2 after SECONDS (a guard against a test that never stops it). Prints
"READY" once its first look is done.
"""
import os
import sys
import time

folder, mark, stop, seconds = sys.argv[1], sys.argv[2].encode(), sys.argv[3], float(sys.argv[4])
end = time.monotonic() + seconds
ready = False
held = []


def leaked(f, name):
    try:
        os.lseek(f, 0, os.SEEK_SET)
        data = os.read(f, 1 << 20)
    except OSError:
        return False
    if mark in data:
        print('LEAK ' + name, flush=True)
        return True
    return False


while time.monotonic() < end:
    if os.path.exists(stop):
        sys.exit(0)
    try:
        names = os.listdir(folder)
    except OSError:
        names = []
    for name in names:
        try:
            f = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        if leaked(f, name):
            sys.exit(1)
        held.append((f, name))
    # What was opened a moment ago is read again, then let go.
    keep = held[-64:]
    for f, name in held[:-64]:
        os.close(f)
    held = keep
    for f, name in held:
        if leaked(f, name):
            sys.exit(1)
    if not ready:
        ready = True
        print('READY', flush=True)
sys.exit(2)
