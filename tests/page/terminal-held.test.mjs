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

test('what the core leaves out of a flood the page is behind on never changes what the emulator holds', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnel-held-'));
  try {
    await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page, errors }) => {
      // The reference: an emulator of the page that parses every byte.
      await addTab(page, 'ref', "new T.TerminalTab({ failure: 'reference', title: 'ref' })");
      for (const [i, [name, text, leavesOut]] of CASES.entries()) {
        const end = `END-OF-CASE-${i}\r\n`;
        const bytes = Buffer.from(text + end);
        const file = path.join(dir, `case-${i}.txt`);
        fs.writeFileSync(file, bytes);
        const key = `t${i}`;
        // Output as written, nothing echoed; `cat` once the page counts.
        const script = `stty -echo -opost; read go; cat '${file}'; read end`;
        await addTab(page, key, `new T.TerminalTab({ program: 'sh', args: ['-c', args], title: args })`, script);
        await countOutput(page, key, 'pty-data');
        const cdp = await page.context().newCDPSession(page);
        // The page behind: its processor slowed.
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: 2 });
        try {
          await page.evaluate((k) => window.__tabs[k].send('\r'), key);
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
        const arrived = await page.evaluate(() => window.__flow.arrived);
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
            // Every line of both buffers: text, wrap, colours and styles of each cell.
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
            const got = shape(tab.term);
            const want = shape(ref);
            for (let y = 0; y < Math.max(got.length, want.length); y++) {
              if (got[y] !== want[y]) return { y, got: got[y], want: want[y] };
            }
            return null;
          },
          [key, bytes.toString('base64')],
        );
        assert.equal(diff, null, `${name}: ${JSON.stringify(diff)}`);
        await page.evaluate((k) => window.__tabs[k].host.close(window.__tabs[k]), key);
      }
      assert.deepEqual(errors, []);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
