#!/usr/bin/python3
"""A scriptable SSH/SFTP server for the SFTP tests (asyncssh, loopback only).

Prints its port on the first line of standard output, then reads control
commands on standard input, one per line, and answers each with one line:
  freeze          stop answering SFTP requests (the connection stays open)
  thaw            answer again
  abort           close every connection
  log             the SFTP requests seen so far, "|"-separated
  clearlog        forget them
  drop-after N    close every connection once N more bytes of files were read
  freeze-after N  freeze once N more bytes of files were read
  freeze-after-writes N
                  freeze once N more bytes of files were written
  freeze-at-rename
                  freeze when the rename that --fault applies to arrives
                  (it waits, logged, until "thaw")
  drop-every N    close every connection each time N more bytes of files were
                  read or written (a reconnection meets the same fate)
  deny-opens NAME  from now on, opening a file of that base name is refused
  bump-after-close PATH
                  after the next CLOSE, move PATH's (below the root)
                  modification time 100 s forward
  hold-opens      from now on OPEN requests wait until released
  hold-listings   from now on folder listings (OPENDIR) wait as well
  release N       lets N waiting requests go on (the oldest first)
  release-all     lets every request go on, and stops holding them
  held            "WAITING MOST SEEN": requests waiting now, the most at
                  once, and all the requests held so far
With --concurrent, the requests of an SFTP session are served side by side
(each as it arrives) instead of one after the other, so that requests held
by the server show how many a client has in flight.
"""
import argparse
import asyncio
import os
import sys
import threading
import warnings

warnings.filterwarnings('ignore')
import asyncssh  # noqa: E402
from asyncssh import SFTPAttrs, SFTPName  # noqa: E402

p = argparse.ArgumentParser()
p.add_argument('--host-key', required=True)
p.add_argument('--authorized-keys')
p.add_argument('--root', required=True)
p.add_argument('--password', action='append', default=[], help='user:password')
p.add_argument('--kbd-rounds', default='', help='prompt counts per keyboard-interactive round, e.g. 1,0,2')
p.add_argument('--no-password-method', action='store_true')
p.add_argument('--no-kbdint', action='store_true')
p.add_argument('--no-pubkey', action='store_true')
p.add_argument('--auth-delay', type=float, default=0)
p.add_argument('--no-sftp', action='store_true')
p.add_argument('--no-times', action='store_true')
p.add_argument('--no-perms', action='store_true')
p.add_argument('--no-size', action='store_true')
p.add_argument('--realpath-error', action='store_true')
p.add_argument('--bad-names', action='store_true')
p.add_argument('--frozen', action='store_true', help='start with SFTP frozen')
p.add_argument('--fault-file', help='base name of the file that --fault applies to')
p.add_argument('--fault', choices=['short', 'endless', 'deny', 'rename', 'rename-part', 'drop-at-rename'],
               help='short: reads end at half the size that STAT gives; endless: reads go on past the end; '
                    'deny: opening it is refused; rename: a rename onto it is refused; rename-part: a rename onto '
                    'it from a ".part" name is refused; drop-at-rename: the first rename onto it closes every '
                    'connection instead of an answer')
p.add_argument('--no-posix-rename', action='store_true',
               help='do not offer "posix-rename@openssh.com": renames never replace a file')
p.add_argument('--no-hardlink', action='store_true', help='do not offer "hardlink@openssh.com"')
p.add_argument('--refuse-prefix', help='refuse to create files whose name starts with this')
p.add_argument('--refuse-open-mode', action='store_true',
               help='refuse an OPEN that creates a file with permission bits in its attributes')
p.add_argument('--clock-behind', type=int, default=0,
               help='seconds the times the server shows lag behind: a server whose clock is late')
p.add_argument('--refuse-rename', action='store_true', help='refuse every rename, plain or posix-rename')
p.add_argument('--refuse-remove-suffix', help='refuse to remove files whose name ends with this')
p.add_argument('--concurrent', action='store_true', help='serve the requests of a session side by side')
p.add_argument('--fsize', type=int, help='largest file the server may write (RLIMIT_FSIZE), for a full disk')
args = p.parse_args()

if args.no_posix_rename:
    asyncssh.sftp.SFTPServerHandler._extensions = [
        e for e in asyncssh.sftp.SFTPServerHandler._extensions if e[0] != b'posix-rename@openssh.com']

if args.no_hardlink:
    asyncssh.sftp.SFTPServerHandler._extensions = [
        e for e in asyncssh.sftp.SFTPServerHandler._extensions if e[0] != b'hardlink@openssh.com']

if args.fsize is not None:
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (args.fsize, args.fsize))

PASSWORDS = dict(x.split(':', 1) for x in args.password)
ROUNDS = [int(x) for x in args.kbd_rounds.split(',') if x != '']
STATE = {'frozen': args.frozen, 'log': [], 'conns': set()}
THAW = None
# Requests held by "hold-opens" and "hold-listings": futures in arrival order.
HOLD = {'on': False, 'dirs': False, 'waiting': [], 'most': 0, 'seen': 0}


async def held_open(listing=False):
    if not HOLD['dirs' if listing else 'on']:
        return
    f = asyncio.get_running_loop().create_future()
    HOLD['waiting'].append(f)
    HOLD['seen'] += 1
    HOLD['most'] = max(HOLD['most'], len(HOLD['waiting']))
    await f


def release(n):
    """Runs on the event loop: lets the n oldest held requests go on."""
    while n > 0 and HOLD['waiting']:
        HOLD['waiting'].pop(0).set_result(None)
        n -= 1


async def gate(op, path=b''):
    STATE['log'].append('%s %s' % (op, path.decode('utf-8', 'replace') if isinstance(path, bytes) else path))
    while STATE['frozen']:
        await asyncio.sleep(0.02)


def strip(attrs):
    if not isinstance(attrs, SFTPAttrs):
        attrs = SFTPAttrs.from_local(attrs)
    if args.no_times:
        attrs.atime = attrs.mtime = None
    if args.no_perms:
        attrs.permissions = None
    if args.no_size:
        attrs.size = None
    if args.clock_behind:
        if attrs.atime is not None:
            attrs.atime -= args.clock_behind
        if attrs.mtime is not None:
            attrs.mtime -= args.clock_behind
    return attrs


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn
        STATE['conns'].add(conn)
        self.round = 0

    def connection_lost(self, exc):
        STATE['conns'].discard(self.conn)

    def begin_auth(self, username):
        return True

    def public_key_auth_supported(self):
        return not args.no_pubkey and bool(args.authorized_keys)

    def password_auth_supported(self):
        return not args.no_password_method and bool(PASSWORDS)

    async def validate_password(self, username, password):
        if args.auth_delay:
            await asyncio.sleep(args.auth_delay)
        STATE['log'].append('PASSWORD %s' % username)
        return PASSWORDS.get(username) == password

    def kbdint_auth_supported(self):
        return not args.no_kbdint and bool(PASSWORDS)

    def _challenge(self):
        n = ROUNDS[self.round] if self.round < len(ROUNDS) else 1
        return ('', '', '', [('Mot de passe %d : ' % i, False) for i in range(n)])

    async def get_kbdint_challenge(self, username, lang, submethods):
        STATE['log'].append('KBDINT %s' % username)
        if args.auth_delay:
            await asyncio.sleep(args.auth_delay)
        self.round = 0
        self.user = username
        return self._challenge()

    def validate_kbdint_response(self, username, responses):
        STATE['log'].append('KBDANSWER %d' % len(responses))
        pw = PASSWORDS.get(username)
        if any(r != pw for r in responses):
            return False
        self.round += 1
        total = max(len(ROUNDS), 1)
        if self.round >= total:
            return True
        return self._challenge()


FAULTY = set()


def tripped(n, writing=False):
    """Counts file bytes against the trip set by the control commands."""
    trip = STATE.get('trip')
    if not trip or not n:
        return
    # Reads count for every kind but freeze-writes, writes for every and
    # freeze-writes only.
    if writing != (trip['kind'] == 'freeze-writes') and trip['kind'] != 'every':
        return
    trip['left'] -= n
    if trip['left'] > 0:
        return
    if trip['kind'] == 'every':
        trip['left'] = trip['n']
    else:
        del STATE['trip']
    if trip['kind'] in ('drop', 'every'):
        for c in list(STATE['conns']):
            c.abort()
    else:
        STATE['frozen'] = True


class Sftp(asyncssh.SFTPServer):
    def __init__(self, chan):
        super().__init__(chan, chroot=args.root)

    async def realpath(self, path):
        await gate('REALPATH', path)
        if args.realpath_error and path in (b'.', b''):
            raise asyncssh.SFTPFailure('realpath refused')
        return super().realpath(path)

    async def stat(self, path):
        await gate('STAT', path)
        return strip(super().stat(path))

    async def lstat(self, path):
        await gate('LSTAT', path)
        return strip(super().lstat(path))

    async def fstat(self, f):
        await gate('FSTAT')
        return strip(super().fstat(f))

    async def open(self, path, pflags, attrs):
        await gate('OPEN', path)
        await held_open()
        faulty = args.fault and os.path.basename(path) == os.fsencode(args.fault_file or '')
        if faulty and args.fault == 'deny':
            raise asyncssh.SFTPPermissionDenied('refused by the test')
        if STATE.get('denied') == os.path.basename(path):
            raise asyncssh.SFTPPermissionDenied('open refused by the test')
        if args.refuse_open_mode and pflags & asyncssh.FXF_CREAT and attrs.permissions is not None:
            raise asyncssh.SFTPPermissionDenied('permission bits refused by the test')
        if (args.refuse_prefix and pflags & asyncssh.FXF_CREAT
                and os.path.basename(path).startswith(os.fsencode(args.refuse_prefix))):
            raise asyncssh.SFTPPermissionDenied('name refused by the test')
        f = super().open(path, pflags, attrs)
        if faulty:
            FAULTY.add(id(f))
        return f

    async def read(self, f, offset, size):
        await gate('READ')
        data = super().read(f, offset, size)
        if id(f) in FAULTY:
            end = os.fstat(f.fileno()).st_size
            if args.fault == 'short':
                data = data[:max(0, end // 2 - offset)]
            elif args.fault == 'endless' and len(data) < size:
                data = data + b'e' * (size - len(data))
        tripped(len(data))
        return data

    async def write(self, f, offset, data):
        await gate('WRITE')
        result = super().write(f, offset, data)
        tripped(len(data), writing=True)
        return result

    async def close(self, f):
        await gate('CLOSE')
        result = super().close(f)
        # One-shot: another program changes a file right after a transfer.
        bump = STATE.pop('bump', None)
        if bump:
            st = os.stat(bump)
            os.utime(bump, (st.st_atime, st.st_mtime + 100))
        return result

    async def listdir(self, path):
        await gate('OPENDIR', path)
        await held_open(listing=True)
        # Sorted, so that tests know the order in which names come.
        names = [b'.', b'..'] + sorted(n for n in super().listdir(path) if n not in (b'.', b'..'))
        if args.bad_names:
            a = SFTPAttrs(permissions=0o100644, size=5)
            names = list(names) + [SFTPName(b'../evil', attrs=a), SFTPName(b'x/../../evil2', attrs=a)]
        return names

    async def mkdir(self, path, attrs):
        await gate('MKDIR', path)
        return super().mkdir(path, attrs)

    async def rmdir(self, path):
        await gate('RMDIR', path)
        return super().rmdir(path)

    async def remove(self, path):
        await gate('REMOVE', path)
        if args.refuse_remove_suffix and path.endswith(os.fsencode(args.refuse_remove_suffix)):
            raise asyncssh.SFTPPermissionDenied('removal refused by the test')
        return super().remove(path)

    async def rename(self, old, new):
        await gate('RENAME', old)
        if args.refuse_rename:
            raise asyncssh.SFTPPermissionDenied('renames refused by the test')
        onto_faulty = os.path.basename(new) == os.fsencode(args.fault_file or '')
        if args.fault == 'rename-part' and onto_faulty and old.endswith(b'.part'):
            raise asyncssh.SFTPPermissionDenied('rename refused by the test')
        if args.fault in ('rename', 'drop-at-rename') and onto_faulty:
            if STATE.pop('freeze_at_rename', False):
                STATE['frozen'] = True
                await gate('RENAME', new)
            if args.fault == 'rename':
                raise asyncssh.SFTPPermissionDenied('rename refused by the test')
            if not STATE.get('dropped'):
                STATE['dropped'] = True
                for c in list(STATE['conns']):
                    c.abort()
                await asyncio.Event().wait()
        return super().rename(old, new)

    async def posix_rename(self, old, new):
        await gate('POSIX-RENAME', old)
        if args.refuse_rename:
            raise asyncssh.SFTPPermissionDenied('renames refused by the test')
        if args.fault == 'rename' and os.path.basename(new) == os.fsencode(args.fault_file or ''):
            raise asyncssh.SFTPPermissionDenied('rename refused by the test')
        return super().posix_rename(old, new)


if args.concurrent:
    from asyncssh.sftp import SFTPServerHandler

    async def recv_packets(self):
        tasks = set()
        try:
            while self._reader:
                packet = await self.recv_packet()
                pkttype = packet.get_byte()
                pktid = packet.get_uint32()
                self.log_received_packet(pkttype, pktid, packet)
                task = asyncio.ensure_future(self._process_packet(pkttype, pktid, packet))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
        except EOFError:
            await self._cleanup(None)
        except (OSError, asyncssh.Error) as exc:
            await self._cleanup(exc)

    SFTPServerHandler.recv_packets = recv_packets


async def handle_process(process):
    proc = await asyncio.create_subprocess_shell(
        process.command or 'true', stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await proc.communicate()
    process.stdout.write(out)
    process.stderr.write(err)
    process.exit(proc.returncode or 0)


def control_loop(loop):
    for line in sys.stdin:
        cmd = line.strip()
        answer = 'ok'
        if cmd == 'freeze':
            STATE['frozen'] = True
        elif cmd == 'thaw':
            STATE['frozen'] = False
        elif cmd == 'abort':
            for c in list(STATE['conns']):
                loop.call_soon_threadsafe(c.abort)
        elif cmd == 'log':
            answer = '|'.join(STATE['log'])
        elif cmd.startswith(('drop-after ', 'freeze-after ', 'drop-every ', 'freeze-after-writes ')):
            kind, n = cmd.split(' ', 1)
            kind = {'drop-after': 'drop', 'freeze-after': 'freeze', 'drop-every': 'every',
                    'freeze-after-writes': 'freeze-writes'}[kind]
            STATE['trip'] = {'kind': kind, 'left': int(n), 'n': int(n)}
        elif cmd.startswith('deny-opens '):
            STATE['denied'] = os.fsencode(cmd.split(' ', 1)[1])
            answer = 'ok'
        elif cmd.startswith('bump-after-close '):
            STATE['bump'] = os.path.join(args.root, cmd.split(' ', 1)[1])
        elif cmd == 'freeze-at-rename':
            STATE['freeze_at_rename'] = True
        elif cmd == 'clearlog':
            STATE['log'].clear()
        elif cmd == 'hold-opens':
            HOLD['on'] = True
        elif cmd == 'hold-listings':
            HOLD['dirs'] = True
        elif cmd.startswith('release '):
            loop.call_soon_threadsafe(release, int(cmd.split(' ', 1)[1]))
        elif cmd == 'release-all':
            HOLD['on'] = HOLD['dirs'] = False
            loop.call_soon_threadsafe(release, 1 << 30)
        elif cmd == 'held':
            answer = '%d %d %d' % (len(HOLD['waiting']), HOLD['most'], HOLD['seen'])
        print(answer, flush=True)
    os._exit(0)


async def main():
    kwargs = dict(server_host_keys=[args.host_key], process_factory=handle_process, encoding=None)
    if args.authorized_keys and not args.no_pubkey:
        kwargs['authorized_client_keys'] = args.authorized_keys
    if not args.no_sftp:
        kwargs['sftp_factory'] = Sftp
    server = await asyncssh.create_server(Server, '127.0.0.1', 0, **kwargs)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    threading.Thread(target=control_loop, args=(asyncio.get_event_loop(),), daemon=True).start()
    await asyncio.Event().wait()


asyncio.run(main())
