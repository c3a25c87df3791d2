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

// Waits until the processes of `mark` have ended; those still there after
// 5 s are killed.
export async function endProcessesMarked(mark) {
  const deadline = Date.now() + 5000;
  let pids = processesMarked(mark);
  while (pids.length > 0) {
    if (Date.now() > deadline) {
      for (const pid of pids) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
    pids = processesMarked(mark);
  }
}
