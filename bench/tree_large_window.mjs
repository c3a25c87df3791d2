// The window's part of bench/tree-large: the same in the real program (its
// test build, under the X server of xvfb-run), one program per run.
// TARNEL_PROGRAM names another test build of the window (one of another
// version, to compare).
import fs from 'node:fs';
import path from 'node:path';
import { Program, freshHome, removeHome, waitFor } from '../tests/window/harness.mjs';
import { EXPAND_TIMED, RUNS, SIZES, bigFolder, report } from './tree_large_folder.mjs';

for (const n of SIZES) {
  const { parent, big, first } = bigFolder(n);
  try {
    const runs = [];
    for (let run = 0; run < RUNS; run++) {
      const home = freshHome();
      const p = new Program({ home });
      const added = path.join(big, `g-${run}.txt`);
      try {
        await p.ready;
        await waitFor(() => p.eval('return document.documentElement.dataset.ready === "1"'), 60000);
        runs.push(await p.eval(`return (${EXPAND_TIMED})(window.__tarnelPage, ${JSON.stringify({ parent, big, n, first, added })});`));
      } finally {
        await p.kill();
        await removeHome(home);
        fs.rmSync(added, { force: true });
      }
    }
    report('window (WebKitGTK under Xvfb)', n, runs);
  } finally {
    fs.rmSync(parent, { recursive: true, force: true });
  }
}
