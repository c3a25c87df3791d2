// The processes a test started, found by a mark in their environment
// ("NAME=value", inherited by everything they start in turn), and ended.
import fs from 'node:fs';

// Process ids whose environment holds `mark`.
export function processesMarked(mark) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${name}/environ`, 'latin1');
    } catch {
      continue;
    }
    if (environ.split('\0').includes(mark)) pids.push(Number(name));
  }
  return pids;
}

// Whether process `pid` still runs: there, and not a zombie. A process being
// killed loses its environment before it has ended.
export function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Waits until the processes of `mark` have ended; those still there after
// 5 s are killed, and waited for in turn.
export async function endProcessesMarked(mark) {
  const deadline = Date.now() + 5000;
  const seen = new Set(processesMarked(mark));
  for (;;) {
    for (const pid of processesMarked(mark)) seen.add(pid);
    for (const pid of seen) if (!running(pid)) seen.delete(pid);
    if (seen.size === 0) return;
    if (Date.now() > deadline) {
      for (const pid of seen) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
