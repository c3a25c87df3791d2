#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 for the SFTP tests and the benchmark.

Usage: proxy.py [HOST:]TARGET_PORT [DELAY_MS] [rate=MB_PER_S] [also=PORT:HOST:PORT]...
Prints its port, then reads commands on
standard input (one answer line each): "cut" closes every relayed connection,
"freeze" stops relaying on the connections open now (their sockets stay
open; new connections are relayed), "thaw" resumes, "target N"
sends new connections to port N, "blackhole" makes new connections silent,
"relayed" answers the number of bytes relayed so far (both directions).
DELAY_MS delays every relayed byte by that much in each direction.
rate=N makes the proxy a link of N MB/s each way, shared by every connection
it relays (the bytes wait in the sockets' buffers, kept small, as on a slow
link; buffer=BYTES sets their size). also=P:H:T relays 127.0.0.1:P to H:T too, on the same link (an FTP
server's passive port, the server listening on another loopback address).
"""
import asyncio
import os
import socket
import sys
import threading

HOST, _, TARGET = sys.argv[1].rpartition(':')
HOST = HOST or '127.0.0.1'
TARGET = int(TARGET)
POSITIONAL = [a for a in sys.argv[2:] if '=' not in a]
OPTIONS = [a.split('=', 1) for a in sys.argv[2:] if '=' in a]
DELAY = (int(POSITIONAL[0]) if POSITIONAL else 0) / 1000.0
RATE = next((float(v) * 1e6 for k, v in OPTIONS if k == 'rate'), 0.0)
ALSO = [v.split(':') for k, v in OPTIONS if k == 'also']
# The socket buffers of a rated link: what waits in them is the link's queue
# (buffer=BYTES sets another size).
RATED_BUFFER = next((int(v) for k, v in OPTIONS if k == 'buffer'), 256 * 1024)
STATE = {'frozen': set(), 'target': TARGET, 'blackhole': False, 'writers': set(), 'pairs': [], 'relayed': 0,
         'free_at': {'up': 0.0, 'down': 0.0}}


async def pipe(reader, writer, other, key, way):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536 if RATE else 262144)
            if not data:
                break
            while key in STATE['frozen']:
                await asyncio.sleep(0.01)
            STATE['relayed'] += len(data)
            if RATE:
                # The bytes leave once the link is free and has carried them;
                # nothing more is read until then. A link that went idle for
                # no longer than the proxy's own lateness in waking up counts
                # as busy all along (a loaded machine would else cap the
                # link below its rate).
                now = loop.time()
                free_at = STATE['free_at'][way]
                sent = (free_at if now - free_at < 0.02 else now) + len(data) / RATE
                STATE['free_at'][way] = sent
                loop.call_at(sent + DELAY, lambda d=data: writer.is_closing() or writer.write(d))
                if sent - now > 0.001:
                    await asyncio.sleep(sent - now)
            elif DELAY:
                loop.call_later(DELAY, lambda d=data: writer.is_closing() or writer.write(d))
                if writer.transport.get_write_buffer_size() > (8 << 20):
                    await asyncio.sleep(DELAY)
            else:
                writer.write(data)
                await writer.drain()
    except Exception:
        pass
    finally:
        def finish():
            for w in (writer, other):
                try:
                    w.close()
                except Exception:
                    pass
        if DELAY:
            loop.call_later(DELAY, finish)
        else:
            finish()


async def handle(cr, cw, target=None):
    if STATE['blackhole']:
        STATE['writers'].add(cw)
        try:
            while await cr.read(65536):
                pass
        except Exception:
            pass
        return
    try:
        host, port = target or (HOST, STATE['target'])
        if RATE:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RATED_BUFFER)
            s.setblocking(False)
            await asyncio.get_running_loop().sock_connect(s, (host, port))
            sr, sw = await asyncio.open_connection(sock=s)
        else:
            sr, sw = await asyncio.open_connection(host, port)
    except Exception:
        cw.close()
        return
    for w in (cw, sw):
        STATE['writers'].add(w)
    key = object()
    STATE['pairs'].append(key)
    await asyncio.gather(pipe(cr, sw, cw, key, 'up'), pipe(sr, cw, sw, key, 'down'))
    STATE['pairs'].remove(key)
    for w in (cw, sw):
        STATE['writers'].discard(w)


def control(loop):
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        if cmd[0] == 'cut':
            for w in list(STATE['writers']):
                loop.call_soon_threadsafe(w.transport.abort)
            STATE['writers'].clear()
        elif cmd[0] == 'freeze':
            STATE['frozen'] = set(STATE['pairs'])
        elif cmd[0] == 'thaw':
            STATE['frozen'] = set()
        elif cmd[0] == 'target':
            STATE['target'] = int(cmd[1])
        elif cmd[0] == 'blackhole':
            STATE['blackhole'] = True
        elif cmd[0] == 'relayed':
            print(STATE['relayed'], flush=True)
            continue
        print('ok', flush=True)
    os._exit(0)


def listening(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if RATE:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RATED_BUFFER)
    s.bind(('127.0.0.1', port))
    return s


async def main():
    server = await asyncio.start_server(handle, sock=listening(0))
    for port, host, target in ALSO:
        await asyncio.start_server(lambda r, w, t=(host, int(target)): handle(r, w, t), sock=listening(int(port)))
    print(server.sockets[0].getsockname()[1], flush=True)
    threading.Thread(target=control, args=(asyncio.get_running_loop(),), daemon=True).start()
    await asyncio.Event().wait()


asyncio.run(main())
