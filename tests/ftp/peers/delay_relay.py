#!/usr/bin/python3
"""An FTP relay on 127.0.0.1 that holds every byte DELAY_MS in each direction.

Usage: delay_relay.py SERVER_PORT DELAY_MS. Prints its port. Control
connections go to SERVER_PORT; each passive reply (227) is rewritten to a
port of the relay's own, which relays that data connection with the same
delay. Ends when its standard input closes.
"""
import asyncio
import re
import sys

SERVER = int(sys.argv[1])
DELAY = int(sys.argv[2]) / 1000.0
PASV = re.compile(rb'227 ([^(]*)\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)')


async def pipe(reader, writer, rewrite=None):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(262144)
            if not data:
                break
            if rewrite:
                data = await rewrite(data)
            loop.call_later(DELAY, lambda d=data: writer.is_closing() or writer.write(d))
            if writer.transport.get_write_buffer_size() > (8 << 20):
                await asyncio.sleep(DELAY)
    except Exception:
        pass
    await asyncio.sleep(DELAY)
    try:
        if writer.can_write_eof():
            writer.write_eof()
    except Exception:
        writer.close()


async def relay(target_port, client_reader, client_writer, rewrite=None):
    try:
        server_reader, server_writer = await asyncio.open_connection('127.0.0.1', target_port)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer, rewrite))
    server_writer.close()
    client_writer.close()


async def data_port(target_port):
    """A one-connection listener relaying to the server's data port."""
    done = asyncio.Event()

    async def on_connect(r, w):
        await relay(target_port, r, w)
        done.set()

    listener = await asyncio.start_server(on_connect, '127.0.0.1', 0)
    asyncio.get_running_loop().call_later(120, listener.close)
    return listener.sockets[0].getsockname()[1]


async def rewrite_pasv(data):
    m = PASV.search(data)
    if not m:
        return data
    port = await data_port(int(m.group(6)) * 256 + int(m.group(7)))
    reply = b'227 %s(127,0,0,1,%d,%d)' % (m.group(1), port // 256, port % 256)
    return data[:m.start()] + reply + data[m.end():]


async def main():
    listener = await asyncio.start_server(lambda r, w: relay(SERVER, r, w, rewrite_pasv), '127.0.0.1', 0)
    print(listener.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
