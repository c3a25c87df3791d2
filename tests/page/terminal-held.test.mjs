// Output a local terminal's page is behind on, against the real core: the
// core leaves out plain lines its emulator would scroll out of its
// scrollback, and nothing else. Whatever the program writes, the emulator
// ends holding what an emulator that parsed every byte holds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withShell } from './helpers.mjs';
import { addTab, countOutput } from './terminal-support.mjs';

const FR = { langue: 'fr' };
const LINES = 20000;
// Lines of a log, some wider than the screen.
const logLine = (i) => `2026-12-16 13:00:07 INFO request ${i} served ${'x'.repeat((i * 37) % 230)}`;
const lines = (n, make = logLine, end = '\r\n') => Array.from({ length: n }, (_, i) => make(i) + end).join('');

// [name, the bytes the program writes (line ends as written), whether the
// core leaves some out (null: either)].
const CASES = [
  ['plain lines', lines(LINES), true],
  ['a colour every 997 lines', lines(LINES, (i) => (i % 997 === 0 ? `\x1b[3${i % 8}m${logLine(i)}\x1b[0m` : logLine(i))), true],
  // Colours left on across more lines than the emulator keeps, a reset
  // among them.
  ['colours across lines', lines(LINES, (i) => (i % 7001 === 0 ? `\x1b[${i % 2 ? '1;4' : '0;7'}m\x1b[4${i % 8}m${logLine(i)}` : logLine(i))), true],
  ['an erase at the end of each line', lines(LINES, (i) => `${logLine(i)}\x1b[K`), false],
  ['in the alternate screen', `before\r\n\x1b[?1049h${lines(LINES)}\x1b[?1049lafter\r\n`, false],
  ['in a scroll region', `\x1b[3;10r${lines(LINES)}\x1b[r`, false],
  ['lone line feeds', lines(LINES, logLine, '\n'), false],
  ['characters beyond ASCII', lines(LINES, (i) => `${logLine(i)} é中`), false],
  // Ends inside a title's sequence: what follows is the title's until its end.
  ['a title left open', `${lines(100)}\x1b]2;${lines(LINES).slice(0, 2000)}\x07${lines(LINES)}`, null],
];

/** Installs window.__firstDiff(a, b): the first line where two emulators'
 *  buffers differ (text, wrap, colours and styles of each cell), or null. */
const installDiff = (page) =>
  page.evaluate(() => {
    const shape = (term) => {
      const b = term.buffer.active;
      const out = [`${b.type} ${b.length} ${b.baseY} ${b.cursorX},${b.cursorY}`];
      for (let y = 0; y < b.length; y++) {
        const line = b.getLine(y);
        let colours = '';
        for (let x = 0; x < term.cols; x++) {
          const c = line.getCell(x);
          colours += `${c.getFgColor()}/${c.getBgColor()}/${c.isBold()}${c.isUnderline()}${c.isInverse()},`;
        }
        out.push(`${line.isWrapped ? '+' : ' '}${line.translateToString(false)}|${colours}`);
      }
      return out;
    };
    window.__firstDiff = (a, b) => {
      const got = shape(a);
      const want = shape(b);
      for (let y = 0; y < Math.max(got.length, want.length); y++) {
        if (got[y] !== want[y]) return { y, got: got[y], want: want[y] };
      }
      return null;
    };
  });

test('what the core leaves out of a flood the page is behind on never changes what the emulator holds', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-held-'));
  try {
    await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page, errors }) => {
      // What the page skipped of what the core sent, in the cases where the
      // core leaves some out.
      const skippedAll = [];
      // The reference: an emulator of the page that parses every byte.
      await addTab(page, 'ref', "new T.TerminalTab({ failure: 'reference', title: 'ref' })");
      await installDiff(page);
      for (const [i, [name, text, leavesOut]] of CASES.entries()) {
        const end = `END-OF-CASE-${i}\r\n`;
        const bytes = Buffer.from(text + end);
        const file = path.join(dir, `case-${i}.txt`);
        fs.writeFileSync(file, bytes);
        const key = `t${i}`;
        // Output as written, nothing echoed; `cat` once the page counts. The
        // go is a file, not a key: a key typed before `stty` has run would
        // be echoed, two bytes more than the program wrote.
        const go = path.join(dir, `go-${i}`);
        const script = `stty -echo -opost; while [ ! -e '${go}' ]; do sleep 0.05; done; cat '${file}'; read end`;
        await addTab(page, key, `new T.TerminalTab({ program: 'sh', args: ['-c', args], title: args })`, script);
        await countOutput(page, key, 'pty-data');
        const cdp = await page.context().newCDPSession(page);
        // The page behind: its processor slowed.
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: 2 });
        try {
          fs.writeFileSync(go, '');
          // The end's mark on the screen (its lines alone: the whole text
          // is thousands of lines).
          await page.waitForFunction(
            ([k, e]) => {
              const t = window.__tabs[k];
              if (t.feedQueue.length > 0) return false;
              const b = t.term.buffer.active;
              for (let y = b.baseY; y < b.length; y++) {
                if (b.getLine(y)?.translateToString(true).includes(e.trim())) return true;
              }
              return false;
            },
            [key, end],
            { polling: 100, timeout: 180000 },
          ).catch(async (e) => {
            const seen = await page.evaluate((k) => ({ flow: window.__flow, end: window.__tabs[k].text().slice(-300) }), key);
            throw new Error(`${name}: ${e.message} ${JSON.stringify(seen)}`);
          });
        } finally {
          await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
          await cdp.detach();
        }
        const [arrived, skipped] = await page.evaluate((k) => [window.__flow.arrived, window.__tabs[k].skipped], key);
        if (leavesOut === true) skippedAll.push(skipped);
        else if (leavesOut === false) assert.equal(skipped, 0, `${name}: nothing skipped`);
        // What must arrive whatever the pace: the kept lines (over a quarter
        // of these) and what was on its way; a busy machine that slows the
        // program more than the page lets more through.
        if (leavesOut === true) assert.ok(arrived < bytes.length * 0.75, `${name}: ${arrived} of ${bytes.length} bytes arrived`);
        else if (leavesOut === false) assert.equal(arrived, bytes.length, `${name}: all of it arrives`);

        const diff = await page.evaluate(
          ([k, b64]) => {
            const tab = window.__tabs[k];
            const ref = window.__tabs.ref.term;
            ref.reset();
            ref.resize(tab.term.cols, tab.term.rows);
            ref._core._writeBuffer.writeSync(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
            return window.__firstDiff(tab.term, ref);
          },
          [key, bytes.toString('base64')],
        );
        assert.equal(diff, null, `${name}: ${JSON.stringify(diff)}`);
        await page.evaluate((k) => window.__tabs[k].host.close(window.__tabs[k]), key);
      }
      // The page, behind, had output waiting when the core left out more:
      // it skipped some of it, as the comparisons above show unchanged.
      assert.ok(skippedAll.some((n) => n > 0), `skipped: ${skippedAll}`);
      assert.deepEqual(errors, []);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// [name, what the emulator parsed first, what waits for it when the core
// says it left out output right before the next (skip), whether the page
// skips what waits]. What comes next is a carriage return and more plain
// lines than the emulator keeps.
const WAITING = [
  ['plain lines', 'before\r\n', lines(3000), true],
  // The colours in force at the end: those after the last reset, on top of
  // none of those before it.
  ['colours set, reset and set again', 'before\r\n',
    `\x1b[1;31m${lines(500)}\x1b[0m${lines(500)}\x1b[4;32m${lines(500)}\x1b[45m${lines(500)}`, true],
  // No reset among them: they apply on top of what was in force before.
  ['a colour never reset', '\x1b[1mbefore\r\n', `\x1b[33m${lines(1500)}`, true],
  // One on every line, some across the pieces the output is cut into.
  ['a colour reset and set on every line', 'before\r\n', lines(2000, (i) => `\x1b[0;3${i % 8}m${logLine(i)}`), true],
  // Never reset: more of them than are carried.
  ['colours never reset, too many to carry', 'before\r\n', lines(2000, (i) => `\x1b[3${i % 8}m${logLine(i)}`), false],
  ['a colour too long', 'before\r\n', `${lines(500)}\x1b[${'1;'.repeat(80)}31m${lines(500)}`, false],
  ['an erase among them', 'before\r\n', `${lines(500)}\x1b[K${lines(500)}`, false],
  ['the alternate screen entered among them', 'before\r\n', `${lines(500)}\x1b[?1049h${lines(500)}`, false],
  ['a tab among them', 'before\r\n', `${lines(500)}\t${lines(500)}`, false],
  ['characters beyond ASCII', 'before\r\n', `${lines(500)}é${lines(500)}`, false],
  ['a colour cut off at the end', 'before\r\n', `${lines(500)}\x1b[3`, false],
  ['the emulator in the alternate screen', '\x1b[?1049hbefore\r\n', lines(1000), false],
];

test('output waiting for the emulator when the core left out more is skipped only when plain, and changes nothing', async () => {
  await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page, errors }) => {
    await addTab(page, 'ref', "new T.TerminalTab({ failure: 'reference', title: 'ref' })");
    await addTab(page, 'tab', "new T.TerminalTab({ failure: 'skips', title: 'tab' })");
    await installDiff(page);
    for (const [name, before, waiting, skips] of WAITING) {
      const after = `\r${lines(6500, (i) => `kept ${i}`)}`;
      const r = await page.evaluate(
        async ([b, w, a]) => {
          const bytes = (t) => Uint8Array.from(t, (c) => c.charCodeAt(0));
          const tab = window.__tabs.tab;
          const ref = window.__tabs.ref.term;
          tab.term.reset();
          ref.reset();
          ref.resize(tab.term.cols, tab.term.rows);
          tab.output(bytes(b));
          await new Promise((resolve) => setTimeout(resolve, 50));
          const skippedBefore = tab.skipped;
          // In one task: what waits is still queued when the next comes.
          tab.output(bytes(w));
          tab.output(bytes(a), true);
          while (tab.feedQueue.length > 0 || tab.pending > 0) await new Promise((resolve) => setTimeout(resolve, 20));
          ref._core._writeBuffer.writeSync(bytes(b + w + a));
          return { skipped: tab.skipped - skippedBefore, diff: window.__firstDiff(tab.term, ref) };
        },
        [before, waiting, after],
      );
      assert.equal(r.diff, null, `${name}: ${JSON.stringify(r.diff)}`);
      assert.equal(r.skipped, skips ? Buffer.byteLength(waiting, 'latin1') : 0, name);
    }
    assert.deepEqual(errors, []);
  });
});
