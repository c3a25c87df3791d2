#!/usr/bin/python3
"""A scripted FTP server on 127.0.0.1 for what real servers never send.

Prints its port on the first line of standard output, then one line per event:
"data-from HOST" when a data connection is accepted. Plain FTP only. The
greeting and the listing data are given as files of raw bytes so that a test
can send anything.

  --greeting FILE   raw bytes sent on connect (default "220 scripted\r\n")
  --endless         after the greeting, send reply lines without end
  --silent          accept and never send anything
  --chunk N         send every reply N bytes at a time
  --pasv-host H     the host part of 227 replies, e.g. 10,1,2,3
  --mlsd FILE       raw bytes of the MLSD answer (else MLSD is refused, 500)
  --list FILE       raw bytes of the LIST answer
  --flood           answer MLSD and LIST with listing lines until the client
                    closes the data connection, then 426
  --retr-size N     answer RETR of any path with N bytes of "x" (event
                    "retr PATH SENT" with the bytes sent before the client
                    closed or the end)
  --endless-tree    answer MLSD of any folder with a subfolder "d" (its
                    "unique" fact new at every level) and a file "f.txt":
                    a tree that never ends
  --list-delay S    wait S seconds before each listing's data
  --stor MODE       answer STOR with 150, read 64 KiB of its data, then
                    "stall" (read no more of it) or "cut" (close it), and
                    never answer again (event "stor PATH stalled|cut")
  --pasv-refused    answer PASV with 425 (no passive mode here)
  --pasv-closed     answer PASV with 227 naming a port closed at once (a
                    server that gave its passive port up: connections to it
                    are refused)
  --stray-end WHEN  refuse "LIST -a PATH" (550) once its data connection is
                    taken, and answer that connection's closing with "226"
                    as well: "early" (at once) or "late" (after the reply to
                    the next PASV)
"""
import argparse
import socket
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument('--greeting')
p.add_argument('--endless', action='store_true')
p.add_argument('--silent', action='store_true')
p.add_argument('--chunk', type=int, default=0)
p.add_argument('--pasv-host', default='127,0,0,1')
p.add_argument('--mlsd')
p.add_argument('--list')
p.add_argument('--flood', action='store_true')
p.add_argument('--retr-size', type=int)
p.add_argument('--endless-tree', action='store_true')
p.add_argument('--list-delay', type=float, default=0)
p.add_argument('--stor', choices=['stall', 'cut'])
p.add_argument('--stray-end', choices=['early', 'late'])
p.add_argument('--pasv-refused', action='store_true')
p.add_argument('--pasv-closed', action='store_true')
args = p.parse_args()


def read_bytes(path, default):
    if not path:
        return default
    with open(path, 'rb') as f:
        return f.read()


greeting = read_bytes(args.greeting, b'220 scripted\r\n')
out_lock = threading.Lock()


def say(line):
    with out_lock:
        print(line, flush=True)


def send(conn, data):
    if args.chunk <= 0:
        conn.sendall(data)
        return
    for i in range(0, len(data), args.chunk):
        conn.sendall(data[i:i + args.chunk])


def accept_data(conn, passive, reply=b'150 here it comes\r\n'):
    """Answers a transfer command, then takes its data connection."""
    send(conn, reply)
    passive.settimeout(10)
    data_conn, peer = passive.accept()
    passive.close()
    return data_conn, peer


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.silent:
        conn.recv(1)  # holds the connection until the client leaves
        return
    send(conn, greeting)
    if args.endless:
        line = b'220-' + b'x' * 70 + b'\r\n'
        try:
            while True:
                conn.sendall(line * 64)
        except OSError:
            return
    passive = None
    stray = False  # a "226" owed after the next 227 (--stray-end late)
    buf = b''
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buf += data
        while b'\n' in buf:
            line, buf = buf.split(b'\n', 1)
            line = line.rstrip(b'\r').decode('utf-8', 'replace')
            cmd, _, arg = line.partition(' ')
            cmd = cmd.upper()
            if cmd == 'LIST' and args.stray_end and arg.startswith('-a ') and passive is not None:
                passive.settimeout(10)
                data_conn, _ = passive.accept()
                passive.close()
                passive = None
                send(conn, b'550 No such file or directory.\r\n')
                data_conn.settimeout(10)
                while data_conn.recv(4096):
                    pass
                data_conn.close()
                if args.stray_end == 'early':
                    send(conn, b'226 Transfer complete.\r\n')
                else:
                    stray = True
                continue
            if cmd == 'USER':
                send(conn, b'331 password please\r\n')
            elif cmd == 'PASS':
                send(conn, b'230 in\r\n')
            elif cmd in ('TYPE', 'NOOP'):
                send(conn, b'200 ok\r\n')
            elif cmd == 'PWD':
                send(conn, b'257 "/" is the folder\r\n')
            elif cmd == 'CWD':
                send(conn, b'250 ok\r\n')
            elif cmd == 'QUIT':
                send(conn, b'221 bye\r\n')
                return
            elif cmd == 'PASV' and args.pasv_refused:
                send(conn, b'425 No passive mode here.\r\n')
            elif cmd == 'PASV' and args.pasv_closed:
                gone = socket.socket()
                gone.bind(('127.0.0.1', 0))
                port = gone.getsockname()[1]
                gone.close()
                reply = '227 Entering Passive Mode (%s,%d,%d).\r\n' % (args.pasv_host, port >> 8, port & 255)
                send(conn, reply.encode())
            elif cmd == 'PASV':
                passive = socket.socket()
                # A small window, so that a data connection the server stops
                # reading soon holds the client's writes.
                passive.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                passive.bind(('127.0.0.1', 0))
                passive.listen(1)
                port = passive.getsockname()[1]
                reply = '227 Entering Passive Mode (%s,%d,%d).\r\n' % (args.pasv_host, port >> 8, port & 255)
                send(conn, reply.encode())
                if stray:
                    send(conn, b'226 Transfer complete.\r\n')
                    stray = False
            elif cmd in ('MLSD', 'LIST'):
                body = args.mlsd if cmd == 'MLSD' else args.list
                tree = args.endless_tree and cmd == 'MLSD'
                if passive is None or not (body or args.flood or tree):
                    send(conn, b'500 not here\r\n')
                    continue
                data_conn, peer = accept_data(conn, passive)
                passive = None
                say('data-from ' + peer[0])
                try:
                    if args.flood:
                        block = b'type=file;size=1; flood-entry-name\r\n' * 4096
                        while True:
                            data_conn.sendall(block)
                    if args.list_delay:
                        time.sleep(args.list_delay)
                    if tree:
                        data_conn.sendall(('type=dir;unique=u%d; d\r\ntype=file;size=1; f.txt\r\n'
                                           % len(arg)).encode())
                    else:
                        data_conn.sendall(read_bytes(body, b''))
                    data_conn.close()
                    send(conn, b'226 done\r\n')
                except OSError:
                    data_conn.close()
                    send(conn, b'426 aborted\r\n')
            elif cmd == 'RETR' and args.retr_size is not None and passive is not None:
                data_conn, _ = accept_data(conn, passive)
                passive = None
                sent = 0
                block = b'x' * 65536
                try:
                    while sent < args.retr_size:
                        n = min(len(block), args.retr_size - sent)
                        data_conn.sendall(block[:n])
                        sent += n
                    data_conn.close()
                    say('retr %s %d' % (arg, sent))
                    send(conn, b'226 done\r\n')
                except OSError:
                    data_conn.close()
                    say('retr %s %d' % (arg, sent))
                    send(conn, b'426 aborted\r\n')
            elif cmd == 'STOR' and args.stor and passive is not None:
                data_conn, _ = accept_data(conn, passive, b'150 send it\r\n')
                passive = None
                got = 0
                while got < 65536:
                    piece = data_conn.recv(65536 - got)
                    if not piece:
                        break
                    got += len(piece)
                if args.stor == 'cut':
                    data_conn.close()
                say('stor %s %s' % (arg, 'cut' if args.stor == 'cut' else 'stalled'))
                # Silent from now on, until the client leaves.
                while conn.recv(4096):
                    pass
                data_conn.close()
                return
            else:
                send(conn, b'502 not implemented\r\n')


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(8)
print(srv.getsockname()[1], flush=True)
while True:
    c, _ = srv.accept()
    threading.Thread(target=lambda c=c: (serve(c), c.close()), daemon=True).start()
