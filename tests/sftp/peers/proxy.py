#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 for the SFTP tests and the benchmark.

Usage: proxy.py TARGET_PORT [DELAY_MS]. Prints its port, then reads commands on
standard input (one answer line each): "cut" closes every relayed connection,
"freeze" stops relaying on the connections open now (their sockets stay
open; new connections are relayed), "thaw" resumes, "target N"
sends new connections to port N, "blackhole" makes new connections silent,
"relayed" answers the number of bytes relayed so far (both directions).
DELAY_MS delays every relayed byte by that much in each direction.
"""
import asyncio
import os
import sys
import threading

TARGET = int(sys.argv[1])
DELAY = (int(sys.argv[2]) if len(sys.argv) > 2 else 0) / 1000.0
STATE = {'frozen': set(), 'target': TARGET, 'blackhole': False, 'writers': set(), 'pairs': [], 'relayed': 0}


async def pipe(reader, writer, other, key):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(262144)
            if not data:
                break
            while key in STATE['frozen']:
                await asyncio.sleep(0.01)
            STATE['relayed'] += len(data)
            if DELAY:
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


async def handle(cr, cw):
    if STATE['blackhole']:
        STATE['writers'].add(cw)
        try:
            while await cr.read(65536):
                pass
        except Exception:
            pass
        return
    try:
        sr, sw = await asyncio.open_connection('127.0.0.1', STATE['target'])
    except Exception:
        cw.close()
        return
    for w in (cw, sw):
        STATE['writers'].add(w)
    key = object()
    STATE['pairs'].append(key)
    await asyncio.gather(pipe(cr, sw, cw, key), pipe(sr, cw, sw, key))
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


async def main():
    server = await asyncio.start_server(handle, '127.0.0.1', 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    threading.Thread(target=control, args=(asyncio.get_running_loop(),), daemon=True).start()
    await asyncio.Event().wait()


asyncio.run(main())
