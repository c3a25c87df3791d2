#!/usr/bin/env python3
"""Runs a command under an X server of its own.

    under-xvfb.py WIDTHxHEIGHTxDEPTH command [args...]

The command runs with HOME, USERPROFILE and the XDG folders (runtime folder
included) in a temporary folder of its own, removed once it ends.

The server picks a free display number itself (-displayfd) and holds it from
the moment it names it, so runs started at the same time on one machine never
share a display. The command gets DISPLAY; its exit status is ours. The server
ends with the command, and with us on SIGTERM, SIGINT or SIGHUP. It does not
reset when its last client leaves: a test that ends one program and starts
the next at once would find it closed for that moment ("cannot open
display").
"""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

START_LIMIT_S = 60


def start_server(screen):
    r, w = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(w)
    got = b""
    deadline = time.monotonic() + START_LIMIT_S
    try:
        while not got.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                raise RuntimeError(f"Xvfb named no display within {START_LIMIT_S} s")
            chunk = os.read(r, 64)
            if not chunk:  # the server ended before naming a display
                server.wait()
                raise RuntimeError(f"Xvfb ended ({server.returncode}): {server.stderr.read().decode(errors='replace')}")
            got += chunk
    except BaseException:
        stop(server)
        raise
    finally:
        os.close(r)
    number = got.strip().decode()
    if not number.isdigit():
        stop(server)
        raise RuntimeError(f"Xvfb named no display number: {number!r}")
    # Its later messages are not read: do not let a full pipe stall it.
    server.stderr.close()
    return server, ":" + number


def stop(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    screen, command = sys.argv[1], sys.argv[2:]
    server, display = start_server(screen)
    child = None

    def on_signal(signum, _frame):
        if child and child.poll() is None:
            child.send_signal(signum)
        stop(server)
        sys.exit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    # The command and all it starts (the session bus, the services the bus
    # starts for the programs, such as the accessibility bus) get a home of
    # their own, never the caller's.
    home = tempfile.mkdtemp(prefix="tarnel-xvfb-")
    env = {**os.environ, "DISPLAY": display}
    for name, sub in private_folders(home).items():
        os.makedirs(sub, mode=0o700, exist_ok=True)
        env[name] = sub
    try:
        child = subprocess.Popen(command, env=env)
        code = child.wait()
    finally:
        stop(server)
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(code if code >= 0 else 128 - code)


def private_folders(home):
    return {
        "HOME": home,
        "USERPROFILE": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
    }


if __name__ == "__main__":
    main()
