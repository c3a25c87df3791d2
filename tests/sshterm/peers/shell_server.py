#!/usr/bin/python3
"""An SSH server with a fake shell for the remote terminal tests (asyncssh,
loopback only), for what OpenSSH's sshd does not do on demand.

Prints its port on the first line of standard output, then reads control
commands on standard input, one per line, and answers each with one line:
  log        what the sessions saw so far, "|"-separated
  abort      closes every connection

Sessions log "term=TYPE", then "shell" or "exec:COMMAND", "eof-in" when the
client sends end-of-file and "closed" when the channel goes; "shell" is a
line-echo shell that first reports its terminal type
and size ("TERM=... SIZE=COLSxROWS"), echoes each line as "ECHO:line" and
reports window changes ("SIZE=COLSxROWS"); the line "eof" makes it send
"bye", then end-of-file, and keep the channel open until the client closes
it. An exec command is echoed back as "EXEC:command".
"""
import argparse
import asyncio
import os
import sys
import threading
import warnings

warnings.filterwarnings('ignore')
import asyncssh  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument('--host-key', required=True)
p.add_argument('--authorized-keys', required=True)
p.add_argument('--root', required=True)
p.add_argument('--refuse-pty', action='store_true')
args = p.parse_args()

LOG = []
CONNS = set()


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn
        CONNS.add(conn)

    def connection_lost(self, exc):
        CONNS.discard(self.conn)

    def begin_auth(self, username):
        return True

    def public_key_auth_supported(self):
        return True


def log_channel_end(name, what):
    # End-of-file and close of the terminal channels (not SFTP's), as the
    # server sees them.
    original = getattr(asyncssh.SSHServerProcess, name)

    def wrapper(self, *a):
        if self.subsystem is None:
            LOG.append(what)
        return original(self, *a)
    setattr(asyncssh.SSHServerProcess, name, wrapper)


log_channel_end('eof_received', 'eof-in')
log_channel_end('connection_lost', 'closed')


def size_text(process):
    cols, rows = process.get_terminal_size()[:2]
    return 'SIZE=%dx%d' % (cols, rows)


async def handle(process):
    LOG.append('term=%s' % process.get_terminal_type())
    if process.command is None:
        LOG.append('shell')
        process.stdout.write(('TERM=%s %s\r\n' % (process.get_terminal_type(), size_text(process))).encode())
        while True:
            try:
                line = await process.stdin.readline()
            except asyncssh.TerminalSizeChanged:
                process.stdout.write((size_text(process) + '\r\n').encode())
                continue
            if not line:
                break
            if line.strip() == b'eof':
                # End-of-file from the server, and the channel stays open
                # until the client closes it.
                process.stdout.write(b'bye\r\n')
                process.stdout.write_eof()
                while True:
                    try:
                        if not await process.stdin.read():
                            break
                    except asyncssh.TerminalSizeChanged:
                        pass
                await process.channel.wait_closed()
                return
            process.stdout.write(b'ECHO:' + line.rstrip(b'\r\n') + b'\r\n')
        process.exit(0)
        return
    LOG.append('exec:' + process.command)
    process.stdout.write(('EXEC:%s\r\n' % process.command).encode())
    process.exit(0)


def control_loop(loop):
    for line in sys.stdin:
        cmd = line.strip()
        answer = 'ok'
        if cmd == 'log':
            answer = '|'.join(LOG)
        elif cmd == 'abort':
            for c in list(CONNS):
                loop.call_soon_threadsafe(c.abort)
        print(answer, flush=True)
    os._exit(0)


async def main():
    server = await asyncssh.create_server(
        Server, '127.0.0.1', 0, server_host_keys=[args.host_key],
        authorized_client_keys=args.authorized_keys, process_factory=handle,
        encoding=None, line_editor=False, allow_pty=not args.refuse_pty,
        sftp_factory=lambda chan: asyncssh.SFTPServer(chan, chroot=args.root))
    print(server.sockets[0].getsockname()[1], flush=True)
    threading.Thread(target=control_loop, args=(asyncio.get_event_loop(),), daemon=True).start()
    await asyncio.Event().wait()


asyncio.run(main())
