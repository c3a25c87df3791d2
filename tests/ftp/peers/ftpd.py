#!/usr/bin/python3
"""pyftpdlib on 127.0.0.1 for the FTP tests.

Prints its port on the first line of standard output. With --idle-timeout it
prints "idle-closed" each time it closes an idle control connection. With
--log every command received is appended to that file, one per line (the
password masked); with --log-connects too, each new control connection adds
a line "CONNECT".
--fault makes it misbehave the way a broken server does:

  short             RETR sends the first half of the file, then 226
  drop              RETR sends the first half, then fails the transfer (426)
  endless           RETR sends the file, then more bytes without end
  deny-retr         RETR is refused (550)
  stor-drop         STOR fails the transfer (426) after 64 KiB
  deny-hidden-stor  STOR of a name starting with "." is refused (550)
  no-rename-over    RNTO onto an existing file is refused (550)
  no-rnfr           every RNFR is refused (550)
  no-rnto           every RNTO is refused (550)
  no-chmod          SITE CHMOD is refused (550)
  ignore-chmod      SITE CHMOD is answered 200 and changes nothing
  no-mlst           MLST is unknown (500)
  no-dele-old       DELE of a name ending with ".old" is refused (550)
  pasv-refused-after-rnto  a PASV that comes right after an RNTO is refused
                    (425); other PASV commands are answered
  pasv-closes-after-rnto   a PASV that comes right after an RNTO closes the
                    control connection without a reply
  pasv-421-after-rnto      a PASV that comes right after an RNTO is answered
                    421, and the control connection closed
Several faults go as one list: --fault deny-hidden-stor,stor-drop.
--rnto-refused-from S1,S2 refuses (550) RNTO of a name ending with one of
these suffixes; --drop-at-rnto-to S renames onto a name ending with S, then
closes the control connection without a reply.

--fsize N limits the files it writes to N bytes (RLIMIT_FSIZE), a full disk.
--clock-behind S makes a server whose clock is S seconds late: every file
and folder it makes or changes (and the folder of every entry it makes,
renames or removes) takes that clock's time.
--cut-stors N closes the control connection (and so the data connection),
without a reply, once each of the first N STOR commands has stored 64 KiB: a
connection lost in the middle of an upload.
"""
import argparse
import logging
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer

p = argparse.ArgumentParser()
p.add_argument('--root', required=True)
p.add_argument('--user', default='bob')
p.add_argument('--password', default='pw-bob')
p.add_argument('--cert', help='PEM certificate: TLS offered')
p.add_argument('--key')
p.add_argument('--require', action='store_true', help='TLS required on control and data')
p.add_argument('--no-mlsd', action='store_true')
p.add_argument('--list', choices=['unix', 'dos'], default='unix')
p.add_argument('--login-reply', type=int, help='answer PASS with this code')
p.add_argument('--auth-reply', type=int, help='answer AUTH with this code')
p.add_argument('--idle-timeout', type=float)
p.add_argument('--log')
p.add_argument('--log-connects', action='store_true')
p.add_argument('--no-size', action='store_true')
p.add_argument('--no-mdtm', action='store_true')
p.add_argument('--mdtm-after', type=int, default=0,
               help='refuse the first N MDTM commands, then answer them')
p.add_argument('--drop-transfers', type=int, default=0,
               help='close the control connection on the first N RETR or STOR commands')
p.add_argument('--throttle', type=int, help='bytes per second sent on plain data connections')
FAULTS = ['short', 'drop', 'endless', 'deny-retr', 'stor-drop', 'deny-hidden-stor', 'no-rename-over', 'no-rnfr',
          'no-rnto', 'no-chmod', 'ignore-chmod', 'no-mlst', 'no-dele-old', 'pasv-refused-after-rnto',
          'pasv-closes-after-rnto', 'pasv-421-after-rnto']
p.add_argument('--fault', default='')
p.add_argument('--rnto-refused-from', default='')
p.add_argument('--drop-at-rnto-to')
p.add_argument('--fsize', type=int)
p.add_argument('--cut-stors', type=int, default=0)
p.add_argument('--clock-behind', type=int, default=0)
args = p.parse_args()
faults = set(f for f in args.fault.split(',') if f)
if faults - set(FAULTS):
    p.error('unknown fault: %s' % ', '.join(sorted(faults - set(FAULTS))))
refused_from = tuple(f for f in args.rnto_refused_from.split(',') if f)
logging.basicConfig(level=logging.ERROR)
if args.fsize is not None:
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (args.fsize, args.fsize))


class FaultyReader:
    """A file opened for RETR that misbehaves as --fault says."""

    def __init__(self, f):
        self.f = f
        self.name = f.name
        self.half = os.fstat(f.fileno()).st_size // 2
        self.sent = 0

    @property
    def closed(self):
        return self.f.closed

    def seek(self, pos):
        self.f.seek(pos)
        self.sent = pos

    def read(self, n):
        if faults & {'short', 'drop'}:
            if self.sent >= self.half:
                if 'drop' in faults:
                    raise OSError('transfer dropped by the test')
                return b''
            n = min(n, self.half - self.sent)
        data = self.f.read(n)
        if 'endless' in faults and not data:
            data = b'e' * n
        self.sent += len(data)
        return data

    def close(self):
        self.f.close()


class FaultyWriter:
    """A file opened for STOR that fails after 64 KiB: the transfer is
    dropped (426) or, given the control connection, that connection is
    closed without a reply (for the first --cut-stors of them)."""
    cuts = 0

    def __init__(self, f, cmd_channel=None):
        self.f = f
        self.name = f.name
        self.cmd_channel = cmd_channel
        self.got = 0

    @property
    def closed(self):
        return self.f.closed

    def write(self, data):
        self.got += len(data)
        if self.got > 65536:
            if self.cmd_channel is None:
                raise OSError('transfer dropped by the test')
            if FaultyWriter.cuts < args.cut_stors:
                FaultyWriter.cuts += 1
                self.cmd_channel.close()
                raise OSError('connection cut by the test')
        return self.f.write(data)

    def close(self):
        self.f.close()


class WholeWriter:
    """A file opened for STOR under a size limit, unbuffered. pyftpdlib takes
    no notice of a short write: one cut at the limit would be lost and, as
    the last piece, answered 226. Here each piece goes whole or fails."""

    def __init__(self, f):
        self.f = f
        self.name = f.name

    @property
    def closed(self):
        return self.f.closed

    def write(self, data):
        view = memoryview(data)
        while view:
            view = view[self.f.write(view):]
        return len(data)

    def close(self):
        self.f.close()


def late_touch(*paths):
    """Gives the paths the time of the server's late clock."""
    if not args.clock_behind:
        return
    t = time.time() - args.clock_behind
    for p in paths:
        try:
            os.utime(p, (t, t), follow_symlinks=False)
        except OSError:
            pass


class LateWriter(WholeWriter):
    """A file opened for STOR on a server whose clock is late: each piece
    written leaves the file with that clock's time."""

    def write(self, data):
        n = super().write(data)
        self.f.flush()
        late_touch(self.name)
        return n

    def close(self):
        super().close()
        late_touch(self.name)


class FaultyFS(AbstractedFS):
    def open(self, filename, mode):
        f = self.open_faulty(filename, mode)
        if args.clock_behind and ('w' in mode or 'a' in mode):
            late_touch(filename, os.path.dirname(filename))
            return LateWriter(f)
        return f

    def mkdir(self, path):
        super().mkdir(path)
        late_touch(path, os.path.dirname(path))

    def rmdir(self, path):
        super().rmdir(path)
        late_touch(os.path.dirname(path))

    def remove(self, path):
        super().remove(path)
        late_touch(os.path.dirname(path))

    def rename(self, src, dst):
        super().rename(src, dst)
        late_touch(os.path.dirname(src), os.path.dirname(dst))

    def open_faulty(self, filename, mode):
        if 'r' in mode and 'deny-retr' in faults:
            raise PermissionError(13, 'refused by the test')
        if 'w' in mode and 'deny-hidden-stor' in faults and os.path.basename(filename).startswith('.'):
            raise PermissionError(13, 'refused by the test')
        if args.fsize is not None and ('w' in mode or 'a' in mode):
            # Unbuffered under a size limit: pieces smaller than a buffer
            # wait in it, and once a flush fails at the limit they stay
            # there; pyftpdlib's close after the failed write then fails
            # again on the flush, before it answers the STOR, and the
            # control connection stays silent.
            f = WholeWriter(open(filename, mode, buffering=0))
        else:
            f = super().open(filename, mode)
        if 'r' in mode and faults & {'short', 'drop', 'endless'}:
            return FaultyReader(f)
        if 'w' in mode and 'stor-drop' in faults:
            return FaultyWriter(f)
        if 'w' in mode and args.cut_stors:
            return FaultyWriter(f, self.cmd_channel)
        return f


class DTP(TLS_DTPHandler):
    # Stock pyftpdlib drops a data connection that speaks before the
    # transfer command arrives; a TLS handshake may.
    def readable(self):
        if self._ssl_requested and not self._ssl_established:
            return True
        if not self.receive and not self._initialized:
            return False
        return super().readable()


base = TLS_FTPHandler if args.cert else FTPHandler


class Handler(base):
    def on_connect(self):
        if args.log and args.log_connects:
            with open(args.log, 'a') as f:
                f.write('CONNECT\n')
        return super().on_connect()

    last_cmd = None

    def pre_process_command(self, line, cmd, arg):
        self.previous_cmd, self.last_cmd = self.last_cmd, cmd
        if args.log:
            shown = 'PASS ****' if cmd == 'PASS' else line
            with open(args.log, 'a') as f:
                f.write(shown + '\n')
        return super().pre_process_command(line, cmd, arg)

    def ftp_PASS(self, line):
        if args.login_reply:
            self.respond('%d Login answer chosen by the test.' % args.login_reply)
            return
        return super().ftp_PASS(line)

    def ftp_AUTH(self, line):
        if args.auth_reply:
            self.respond('%d AUTH not understood.' % args.auth_reply)
            return
        return super().ftp_AUTH(line)

    mdtm_refused = 0

    def ftp_MDTM(self, path):
        if Handler.mdtm_refused < args.mdtm_after:
            Handler.mdtm_refused += 1
            self.respond('502 MDTM not available yet.')
            return
        return super().ftp_MDTM(path)

    dropped = 0

    def dropping(self):
        if Handler.dropped < args.drop_transfers:
            Handler.dropped += 1
            self.close()
            return True
        return False

    def ftp_RETR(self, file):
        if not self.dropping():
            return super().ftp_RETR(file)

    def ftp_STOR(self, file, mode='w'):
        if not self.dropping():
            return super().ftp_STOR(file, mode)

    def ftp_SITE_CHMOD(self, path, mode):
        if 'no-chmod' in faults:
            self.respond('550 No changing modes here.')
            return
        if 'ignore-chmod' in faults:
            self.respond('200 SITE CHMOD successful.')
            return
        return super().ftp_SITE_CHMOD(path, mode)

    def ftp_DELE(self, path):
        if 'no-dele-old' in faults and path.endswith('.old'):
            self.respond('550 No deleting that.')
            return
        return super().ftp_DELE(path)

    def ftp_PASV(self, line):
        if self.previous_cmd == 'RNTO':
            if 'pasv-refused-after-rnto' in faults:
                self.respond('425 No passive port right after a rename.')
                return
            if 'pasv-closes-after-rnto' in faults:
                self.close()
                return
            if 'pasv-421-after-rnto' in faults:
                self.respond('421 Closing at this PASV.')
                self.close_when_done()
                return
        return super().ftp_PASV(line)

    def ftp_RNFR(self, path):
        if 'no-rnfr' in faults:
            self.respond('550 No renaming here.')
            return
        return super().ftp_RNFR(path)

    def ftp_RNTO(self, path):
        source = self._rnfr or ''
        refused = (('no-rename-over' in faults and os.path.isfile(path)) or 'no-rnto' in faults
                   or (refused_from and source.endswith(refused_from)))
        if refused:
            self._rnfr = None
            self.respond('550 No renaming there.')
            return
        if args.drop_at_rnto_to and path.endswith(args.drop_at_rnto_to) and self._rnfr:
            os.rename(self._rnfr, path)
            self._rnfr = None
            self.close()
            return
        return super().ftp_RNTO(path)

    def handle_timeout(self):
        super().handle_timeout()
        print('idle-closed', flush=True)

    def ftp_LIST(self, path):
        if args.list != 'dos':
            return super().ftp_LIST(path)
        if not os.path.isdir(path):
            self.respond('550 No such file or directory.')
            return
        lines = []
        for name in sorted(os.listdir(path)):
            st = os.lstat(os.path.join(path, name))
            when = time.strftime('%m-%d-%y  %I:%M%p', time.gmtime(st.st_mtime))
            if os.path.isdir(os.path.join(path, name)):
                lines.append('%s       <DIR>          %s\r\n' % (when, name))
            else:
                lines.append('%s %17s %s\r\n' % (when, '{:,}'.format(st.st_size), name))
        self.push_dtp_data(''.join(lines).encode('utf-8'), cmd='LIST')


if args.cert:
    Handler.certfile = args.cert
    Handler.keyfile = args.key
    Handler.dtp_handler = DTP
    Handler.tls_control_required = Handler.tls_data_required = args.require
if args.throttle and not args.cert:
    ThrottledDTPHandler.write_limit = args.throttle
    Handler.dtp_handler = ThrottledDTPHandler
if 'no-mlst' in faults:
    Handler.proto_cmds = {k: v for k, v in Handler.proto_cmds.items() if k != 'MLST'}
if args.no_mlsd:
    Handler.proto_cmds = {k: v for k, v in Handler.proto_cmds.items() if k != 'MLSD'}
for flag, cmd in ((args.no_size, 'SIZE'), (args.no_mdtm, 'MDTM')):
    if flag:
        Handler.proto_cmds = {k: v for k, v in Handler.proto_cmds.items() if k != cmd}
if args.idle_timeout:
    Handler.timeout = args.idle_timeout
auth = DummyAuthorizer()
auth.add_user(args.user, args.password, args.root, perm='elradfmwMT')
Handler.authorizer = auth
if faults or args.fsize is not None or args.cut_stors or args.clock_behind:
    Handler.abstracted_fs = FaultyFS
Handler.passive_ports = None
srv = FTPServer(('127.0.0.1', 0), Handler)
print(srv.socket.getsockname()[1], flush=True)
try:
    srv.serve_forever(timeout=0.05, handle_exit=False)
except KeyboardInterrupt:
    pass
sys.exit(0)
