#!/usr/bin/env python3
"""Start-up benchmark: the program against a minimal WebKitGTK window showing a
blank page, both under Xvfb, several runs each.

    xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/startup.py [--runs N] [--build DIR]

(bench/startup.sh does the xvfb-run.) For each run: the time from process
start to page ready (the page's load event), then the idle memory 5 s after
ready: PSS summed over the process and all its descendants (the web and
network processes), from /proc/<pid>/smaps_rollup. Prints the medians and the
ratios program/blank. Targets: start-up <= 1.3, memory <= 1.15.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def children_map():
    kids = {}
    for d in os.listdir('/proc'):
        if not d.isdigit():
            continue
        try:
            with open(f'/proc/{d}/stat') as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        except (OSError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_once(cmd, env, idle):
    home = tempfile.mkdtemp(prefix='tarnel-bench-')
    h = os.path.join(home, 'home')
    os.makedirs(h)
    e = dict(env, HOME=h, USERPROFILE=h, XDG_CONFIG_HOME=f'{h}/.config', XDG_DATA_HOME=f'{h}/.local/share',
             XDG_CACHE_HOME=f'{h}/.cache', GDK_BACKEND='x11')
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=e, text=True)
    try:
        for line in proc.stdout:
            if line.strip() == 'TARNEL_READY':
                break
        else:
            raise RuntimeError(f'{cmd[0]} ended before ready')
        ready = time.monotonic() - start
        time.sleep(idle)
        pids = tree(proc.pid)
        mem = sum(pss_kib(p) for p in pids)
        return ready, mem, len(pids)
    finally:
        for p in reversed(tree(proc.pid)):
            try:
                os.kill(p, 9)
            except OSError:
                pass
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument('--build', default=os.path.join(here, '..', 'build'))
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--idle', type=float, default=5.0)
    a = ap.parse_args()
    programs = {
        # The program's test build: the same program, plus the hooks that say
        # when the page is ready.
        'tarnel': [os.path.join(a.build, 'tests', 'window', 'tarnel_test_window')],
        'blank': [os.path.join(a.build, 'bench', 'tarnel_blank_window')],
    }
    results = {name: [] for name in programs}
    # Alternate the two so that a change of machine load hits both alike.
    for i in range(a.runs):
        for name, cmd in programs.items():
            r = run_once(cmd, os.environ, a.idle)
            results[name].append(r)
            print(f'run {i + 1} {name:7s} ready {r[0]:.3f} s  pss {r[1] / 1024:.1f} MiB ({r[2]} processes)',
                  flush=True)
    med = {n: (statistics.median(x[0] for x in rs), statistics.median(x[1] for x in rs))
           for n, rs in results.items()}
    for n, (t, m) in med.items():
        print(f'median {n:7s} ready {t:.3f} s  pss {m / 1024:.1f} MiB')
    rt = med['tarnel'][0] / med['blank'][0]
    rm = med['tarnel'][1] / med['blank'][1]
    print(f'ratio start-up (program/blank): {rt:.2f}  (target <= 1.30) {"ok" if rt <= 1.3 else "OVER"}')
    print(f'ratio idle memory (program/blank): {rm:.2f}  (target <= 1.15) {"ok" if rm <= 1.15 else "OVER"}')


if __name__ == '__main__':
    sys.exit(main())
