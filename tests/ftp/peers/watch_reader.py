#!/usr/bin/python3
"""Another user of the server's machine, reading whatever it can.

Watches FOLDER (inotify, and every folder made in it that it may enter) and
opens each new file the moment it appears, keeping the descriptor: a file
narrowed after it was made is still read through a descriptor opened before.
Prints "ready" once it watches. Once a line (or the end) comes on its standard input, reads every
descriptor it holds from the start and prints the number of files whose
bytes held MARKER, then the number of files it opened.

  watch_reader.py FOLDER MARKER
"""
import ctypes
import os
import select
import struct
import sys

IN_CREATE = 0x100
IN_MOVED_TO = 0x80
IN_ISDIR = 0x40000000
libc = ctypes.CDLL('libc.so.6', use_errno=True)
folder, marker = sys.argv[1], sys.argv[2].encode()
ino = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
if ino < 0:
    sys.exit('inotify_init1 failed')
watches = {}
held = []


def watch(path):
    wd = libc.inotify_add_watch(ino, path.encode(), IN_CREATE | IN_MOVED_TO)
    if wd >= 0:
        watches[wd] = path
        # What came before the watch.
        try:
            for e in os.scandir(path):
                grab(os.path.join(path, e.name), e.is_dir(follow_symlinks=False))
        except OSError:
            pass


def grab(path, is_dir):
    if is_dir:
        watch(path)
        return
    try:
        held.append(os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK))
    except OSError:
        pass


watch(folder)
print('ready', flush=True)
while True:
    ready, _, _ = select.select([ino, sys.stdin], [], [])
    if ino in ready:
        try:
            data = os.read(ino, 65536)
        except BlockingIOError:
            data = b''
        at = 0
        while at + 16 <= len(data):
            wd, mask, _cookie, length = struct.unpack_from('iIII', data, at)
            name = data[at + 16:at + 16 + length].rstrip(b'\0').decode(errors='replace')
            at += 16 + length
            if wd in watches and name:
                grab(os.path.join(watches[wd], name), bool(mask & IN_ISDIR))
    if sys.stdin in ready:
        break
leaks = 0
for fd in held:
    seen = b''
    os.lseek(fd, 0, os.SEEK_SET)
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        seen += chunk
    leaks += marker in seen
print(leaks, len(held), flush=True)
