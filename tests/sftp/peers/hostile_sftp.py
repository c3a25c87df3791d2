#!/usr/bin/python3
"""An SSH server whose "sftp" subsystem is served by hand, for the SFTP
client's tests against a hostile server (asyncssh, loopback only).

Every request gets an ordinary answer over an empty folder "/", except what
the chosen case changes:
  endless-listing   READDIR never ends: 1,000 new names in every answer
  long-names        READDIR never ends: 1,000 new names of 4,000 bytes in
                    every answer
  long-handle       OPEN and OPENDIR answer a handle of 2 MiB
  endless-file      STAT and FSTAT say 10 bytes, READ never reaches the end
  many-extensions   VERSION carries millions of extensions
  huge-version      VERSION carries one extension of 33 MiB
  tiny-writes       the server's limits allow one byte per WRITE; each WRITE
                    is answered 50 ms after it came
  silent-links      a listing of 20 symbolic links whose STATs are never answered
  deep-tree         every folder holds one folder "d", without end
  refuse-sftp       the channel is closed on INIT (no session can start)
  listing-pieces    READDIR on "/shuffled" answers 5 groups of 10 names, the
                    later requests first (each 20 ms sooner than the one
                    before), then end of file at once, then names again;
                    on "/failing" 3 groups of names, then a failure
                    "disk gone", then names again

Prints its port on the first line of standard output, then answers control
commands read on standard input, one line each:
  conns         the number of open connections
  log           the requests seen (type and path), "|"-separated
  maxpending    the most WRITEs received and not yet answered at one time
  open          the number of handles opened and not closed
  readdirs      the number of READDIRs received
  abort         closes every connection
"""
import argparse
import asyncio
import os
import struct
import sys
import threading
import warnings

warnings.filterwarnings('ignore')
import asyncssh  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument('--host-key', required=True)
p.add_argument('--authorized-keys', required=True)
p.add_argument('--case', default='')
args = p.parse_args()
CASE = args.case
STATE = {'conns': set(), 'log': [], 'pending': 0, 'maxpending': 0, 'open': 0, 'readdirs': 0}

INIT, VERSION, OPEN, CLOSE, READ, WRITE, LSTAT, FSTAT = 1, 2, 3, 4, 5, 6, 7, 8
OPENDIR, READDIR, REMOVE, MKDIR, RMDIR, REALPATH, STAT, EXTENDED = 11, 12, 13, 14, 15, 16, 17, 200
STATUS, HANDLE, DATA, NAME, ATTRS, EXTENDED_REPLY = 101, 102, 103, 104, 105, 201
NAMES = {OPEN: 'OPEN', CLOSE: 'CLOSE', READ: 'READ', WRITE: 'WRITE', LSTAT: 'LSTAT', FSTAT: 'FSTAT',
         OPENDIR: 'OPENDIR', READDIR: 'READDIR', REMOVE: 'REMOVE', MKDIR: 'MKDIR', RMDIR: 'RMDIR',
         REALPATH: 'REALPATH', STAT: 'STAT', EXTENDED: 'EXTENDED'}
DIR, FILE, LINK = 0o40755, 0o100644, 0o120777


def u32(v):
    return struct.pack('>I', v)


def s(b):
    return u32(len(b)) + b


def attrs(perm, size=0):
    return u32(0x1 | 0x4 | 0x8) + struct.pack('>Q', size) + u32(perm) + u32(1700000000) + u32(1700000000)


def packet(kind, body):
    return u32(len(body) + 1) + bytes([kind]) + body


class Session(asyncssh.SSHServerSession):
    """One channel whose "sftp" subsystem is parsed here, packet by packet."""

    def __init__(self):
        self.chan = None
        self.buf = b''
        self.handles = {}
        self.listed = set()
        self.served = {}  # READDIRs received per handle
        self.counter = 0

    def connection_made(self, chan):
        self.chan = chan

    def subsystem_requested(self, subsystem):
        return subsystem == 'sftp'

    def data_received(self, data, datatype):
        self.buf += data
        pos = 0
        while len(self.buf) - pos >= 4:
            n = struct.unpack('>I', self.buf[pos:pos + 4])[0]
            if len(self.buf) - pos < 4 + n:
                break
            self.packet(self.buf[pos + 4:pos + 4 + n])
            pos += 4 + n
        self.buf = self.buf[pos:]

    def packet(self, body):
        kind = body[0]
        if kind == INIT:
            if CASE == 'refuse-sftp':
                self.chan.close()
                return
            self.version()
            return
        rid = struct.unpack('>I', body[1:5])[0]
        self.request(kind, rid, body[5:])

    def write(self, data):
        if self.chan is not None and not self.chan.is_closing():
            self.chan.write(data)

    def send(self, kind, rid, body=b''):
        self.write(packet(kind, u32(rid) + body))

    def status(self, rid, code, msg=b''):
        self.send(STATUS, rid, u32(code) + s(msg) + s(b''))

    def handle(self, path):
        self.counter += 1
        h = b'h%d' % self.counter
        if CASE == 'long-handle':
            h = h + b'x' * (2 << 20)
        self.handles[h] = path
        STATE['open'] += 1
        return h

    def version(self):
        exts = b''
        if CASE == 'tiny-writes':
            exts = s(b'limits@openssh.com') + s(b'1')
        elif CASE == 'many-extensions':
            exts = (s(b'e') + s(b'')) * 2000000 + s(b'limits@openssh.com') + s(b'1')
        elif CASE == 'huge-version':
            exts = s(b'e') + s(b'x' * (33 << 20))
        self.write(packet(VERSION, u32(3) + exts))

    def later_ok(self, rid):
        STATE['pending'] -= 1
        self.status(rid, 0)

    def request(self, kind, rid, rest):
        path = b''
        if kind in (OPEN, OPENDIR, LSTAT, STAT, REALPATH, REMOVE, MKDIR, RMDIR):
            path = rest[4:4 + struct.unpack('>I', rest[:4])[0]]
        elif kind in (READDIR, CLOSE, FSTAT):
            h = rest[4:4 + struct.unpack('>I', rest[:4])[0]]
            path = self.handles.get(h, b'?')
        STATE['log'].append('%s %s' % (NAMES.get(kind, str(kind)), path.decode('utf-8', 'replace')))
        if kind == REALPATH:
            self.send(NAME, rid, u32(1) + s(b'/') + s(b'/') + attrs(DIR))
        elif kind == EXTENDED:
            # limits@openssh.com: packet, read, write, handles
            self.send(EXTENDED_REPLY, rid, struct.pack('>QQQQ', 262144, 32768, 1, 0))
        elif kind in (STAT, LSTAT):
            if CASE == 'silent-links' and path != b'/':
                return
            if path == b'/' or CASE == 'deep-tree' or path.endswith(b'/d'):
                self.send(ATTRS, rid, attrs(DIR))
            elif CASE == 'endless-file':
                self.send(ATTRS, rid, attrs(FILE, 10))
            else:
                self.send(ATTRS, rid, attrs(FILE, 0))
        elif kind == FSTAT:
            self.send(ATTRS, rid, attrs(FILE, 10 if CASE == 'endless-file' else 0))
        elif kind in (OPEN, OPENDIR):
            self.send(HANDLE, rid, s(self.handle(path)))
        elif kind == READDIR:
            self.readdir(rid, path, h)
        elif kind == CLOSE:
            h = rest[4:4 + struct.unpack('>I', rest[:4])[0]]
            if self.handles.pop(h, None) is not None:
                STATE['open'] -= 1
            self.status(rid, 0)
        elif kind == READ:
            if CASE == 'endless-file':
                want = struct.unpack('>I', rest[-4:])[0]
                self.send(DATA, rid, s(b'a' * want))
            else:
                self.status(rid, 1)
        elif kind == WRITE:
            if CASE == 'tiny-writes':
                STATE['pending'] += 1
                STATE['maxpending'] = max(STATE['maxpending'], STATE['pending'])
                asyncio.get_event_loop().call_later(0.05, self.later_ok, rid)
            else:
                self.status(rid, 0)
        else:
            self.status(rid, 0)

    def names(self, rid, prefix, k):
        names = b''.join(s(b'%s%d-%d' % (prefix, k, j)) + s(b'-') + attrs(FILE, j) for j in range(10))
        self.send(NAME, rid, u32(10) + names)

    def readdir(self, rid, path, h):
        first = path not in self.listed
        self.listed.add(path)
        k = self.served.get(h, 0)
        self.served[h] = k + 1
        STATE['readdirs'] += 1
        if CASE == 'listing-pieces' and path == b'/shuffled':
            if k < 5:
                asyncio.get_event_loop().call_later(0.02 * (8 - k), self.names, rid, b'b', k)
            elif k == 5:
                self.status(rid, 1)
            else:
                self.names(rid, b'after-eof', k)
        elif CASE == 'listing-pieces' and path == b'/failing':
            if k < 3:
                self.names(rid, b'f', k)
            elif k == 3:
                self.status(rid, 4, b'disk gone')
            else:
                self.names(rid, b'after-error', k)
        elif CASE == 'endless-listing':
            names = b''
            for _ in range(1000):
                self.counter += 1
                name = b'f%d' % self.counter
                names += s(name) + s(name) + attrs(FILE, 1)
            self.send(NAME, rid, u32(1000) + names)
        elif CASE == 'long-names':
            names = []
            for _ in range(1000):
                self.counter += 1
                names.append(s((b'%d-' % self.counter).ljust(4000, b'n')) + s(b'-') + attrs(FILE, 1))
            self.send(NAME, rid, u32(1000) + b''.join(names))
        elif CASE == 'silent-links' and first:
            names = b''.join(s(b'l%d' % i) + s(b'l%d' % i) + attrs(LINK) for i in range(20))
            self.send(NAME, rid, u32(20) + names)
        elif CASE == 'deep-tree' and first:
            self.send(NAME, rid, u32(1) + s(b'd') + s(b'd') + attrs(DIR))
        else:
            self.status(rid, 1)


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn
        STATE['conns'].add(conn)

    def connection_lost(self, exc):
        STATE['conns'].discard(self.conn)

    def session_requested(self):
        return Session()


def control_loop(loop):
    for line in sys.stdin:
        cmd = line.strip()
        answer = 'ok'
        if cmd == 'conns':
            answer = str(len(STATE['conns']))
        elif cmd == 'log':
            answer = '|'.join(STATE['log'])
        elif cmd == 'maxpending':
            answer = str(STATE['maxpending'])
        elif cmd == 'open':
            answer = str(STATE['open'])
        elif cmd == 'readdirs':
            answer = str(STATE['readdirs'])
        elif cmd == 'abort':
            for c in list(STATE['conns']):
                loop.call_soon_threadsafe(c.abort)
        print(answer, flush=True)
    os._exit(0)


async def main():
    server = await asyncssh.create_server(
        Server, '127.0.0.1', 0, server_host_keys=[args.host_key], authorized_client_keys=args.authorized_keys,
        encoding=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    threading.Thread(target=control_loop, args=(asyncio.get_event_loop(),), daemon=True).start()
    await asyncio.Event().wait()


asyncio.run(main())
