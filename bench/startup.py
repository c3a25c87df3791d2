#!/usr/bin/env python3
"""Start-up benchmark: the program against a minimal WebKitGTK window showing a
blank page, both under Xvfb, several runs each.

    xvfb-run -a -s "-screen 0 1600x1200x24" python3 bench/startup.py [--runs N] [--build DIR] [--trace]

(bench/startup.sh does the xvfb-run.) For each run: the time from process
start to ready, then the idle memory 5 s after ready: PSS summed over the
process and all its descendants (the web and network processes), from
/proc/<pid>/smaps_rollup. The program is ready when its page has set its
ready mark (the end of its start-up: commands answered, first workspace
shown); the blank window when its page's load event has fired. The program's
load event is shown too. Prints the medians and the ratios program/blank.
Targets: start-up <= 1.3, memory <= 1.15.

With --trace, each run of the program also prints where its start-up time
went: when the page's navigation began after the process started, when its
files were fetched, its load event, and the page's own start-up marks
("tarnel:..."), all in ms from the process start.
"""
import json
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


# The page's timeline, read once it is ready: navigation, fetched files, marks.
TRACE_BODY = """
const nav = performance.getEntriesByType('navigation')[0] || {};
const at = (t) => Math.round(t * 10) / 10;
return {
  origin: performance.timeOrigin,
  nav: { response: at(nav.responseEnd || 0), modules: at(nav.domContentLoadedEventStart || 0),
         loaded: at(nav.loadEventEnd || 0) },
  files: performance.getEntriesByType('resource').map((e) =>
    [e.name.replace(/^[a-z-]+:\\/\\/[^/]*/, ''), at(e.startTime), at(e.responseEnd)]),
  marks: performance.getEntriesByType('mark').map((m) => [m.name, at(m.startTime)]),
};
"""


def print_trace(spawned_epoch, t):
    base = t['origin'] - spawned_epoch * 1000  # navigation start, ms after the process start
    print(f'  trace: navigation starts {base:.0f} ms after the process start; from there:')
    print(f'    page answered {t["nav"]["response"]:.0f}, modules run {t["nav"]["modules"]:.0f}, '
          f'load event ends {t["nav"]["loaded"]:.0f} ms')
    for name, s, e in t['files']:
        print(f'    file {name}: {s:.0f} -> {e:.0f} ms')
    for name, s in t['marks']:
        print(f'    mark {name}: {s:.0f} ms')


def run_once(cmd, ready_line, env, idle, trace=False):
    home = tempfile.mkdtemp(prefix='tarnel-bench-')
    h = os.path.join(home, 'home')
    os.makedirs(h)
    e = dict(env, HOME=h, USERPROFILE=h, XDG_CONFIG_HOME=f'{h}/.config', XDG_DATA_HOME=f'{h}/.local/share',
             XDG_CACHE_HOME=f'{h}/.cache', GDK_BACKEND='x11')
    start = time.monotonic()
    spawned_epoch = time.time()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=e, text=True)
    try:
        loaded = None
        for line in proc.stdout:
            line = line.strip()
            if trace and line.startswith('TARNEL_ORIGIN '):
                base = float(line.split()[1]) - spawned_epoch * 1000
                print(f'  trace: the blank page\'s navigation starts {base:.0f} ms after the process start')
            if line == 'TARNEL_READY' and loaded is None:
                loaded = time.monotonic() - start
            if line == ready_line:
                break
        else:
            raise RuntimeError(f'{cmd[0]} ended before ready')
        ready = time.monotonic() - start
        if trace and ready_line == 'TARNEL_PAGE_READY':
            proc.stdin.write(json.dumps({'id': 1, 'eval': TRACE_BODY, 'window': 'main'}) + '\n')
            proc.stdin.flush()
            for line in proc.stdout:
                if line.startswith('TARNEL_RESULT '):
                    r = json.loads(line[len('TARNEL_RESULT '):])
                    if r.get('ok'):
                        print_trace(spawned_epoch, r['value'])
                    else:
                        print(f'  trace: {r.get("error")}')
                    break
        time.sleep(idle)
        pids = tree(proc.pid)
        mem = sum(pss_kib(p) for p in pids)
        return ready, mem, len(pids), loaded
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
    ap.add_argument('--trace', action='store_true', help="print where the program's start-up time went")
    a = ap.parse_args()
    programs = {
        # The program's test build: the same program, plus the hooks that say
        # when the page is ready.
        'tarnel': ([os.path.join(a.build, 'tests', 'window', 'tarnel_test_window')], 'TARNEL_PAGE_READY'),
        'blank': ([os.path.join(a.build, 'bench', 'tarnel_blank_window')], 'TARNEL_READY'),
    }
    results = {name: [] for name in programs}
    # Alternate the two so that a change of machine load hits both alike.
    for i in range(a.runs):
        for name, (cmd, ready_line) in programs.items():
            r = run_once(cmd, ready_line, os.environ, a.idle, a.trace)
            results[name].append(r)
            load = f' (load event {r[3]:.3f} s)' if name == 'tarnel' and r[3] is not None else ''
            print(f'run {i + 1} {name:7s} ready {r[0]:.3f} s{load}  pss {r[1] / 1024:.1f} MiB ({r[2]} processes)',
                  flush=True)
    med = {n: (statistics.median(x[0] for x in rs), statistics.median(x[1] for x in rs))
           for n, rs in results.items()}
    for n, (t, m) in med.items():
        print(f'median {n:7s} ready {t:.3f} s  pss {m / 1024:.1f} MiB')
    loads = [x[3] for x in results['tarnel'] if x[3] is not None]
    if loads:
        print(f'median tarnel  load event {statistics.median(loads):.3f} s '
              f'(ratio {statistics.median(loads) / med["blank"][0]:.2f})')
    rt = med['tarnel'][0] / med['blank'][0]
    rm = med['tarnel'][1] / med['blank'][1]
    print(f'ratio start-up to the ready mark (program/blank): {rt:.2f}  (target <= 1.30) {"ok" if rt <= 1.3 else "OVER"}')
    print(f'ratio idle memory (program/blank): {rm:.2f}  (target <= 1.15) {"ok" if rm <= 1.15 else "OVER"}')


if __name__ == '__main__':
    sys.exit(main())
