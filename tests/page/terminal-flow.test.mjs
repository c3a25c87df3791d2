// A local terminal's output at the page's pace and sequences with huge
// counts, against the real core: a flood into a slowed page leaves no more
// than the core's bound waiting in the page and Ctrl+C ends it, and no
// count holds a tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withShell } from './helpers.mjs';
import { PARSED_PER_TASK, addTab, countOutput, slicesWhileKeys, tabText, waitText } from './terminal-support.mjs';

const FR = { langue: 'fr' };
// What the core lets wait unacknowledged (src/pty/output_flow.hpp), and one
// read past it.
const MOST = 256 * 1024 + 16384;

test('a flood into a slow page leaves at most the bound waiting in the page; Ctrl+C ends it', async () => {
  // A context of its own: the processor is slowed for this page alone.
  await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page }) => {
    await addTab(page, 'f', "new T.TerminalTab({ program: 'sh', args: ['-c', 'read go; exec yes'], title: 'f' })");
    await countOutput(page, 'f', 'pty-data');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 8 });
    try {
      const id = await page.evaluate(() => window.__tabs.f.termId);
      await page.evaluate((i) => window.__TARNEL__.invoke('pty_write', { id: i, data: '\r' }), id);
      await page.waitForFunction(() => window.__flow.parsed >= 1 << 20, null, { polling: 100, timeout: 120000 });
      const most = await page.evaluate(() => window.__flow.most);
      assert.ok(most <= MOST, `${most} bytes of output waited in the page`);
      // Ctrl+C through the keyboard, as typed: the program ends and the tab
      // says so once the little left has been shown.
      await page.evaluate(() => window.__tabs.f.takeFocus());
      await page.keyboard.press('Control+c');
      await page.waitForFunction(() => window.__tabs.f.header.classList.contains('ended'), null, { polling: 100, timeout: 60000 });
      // The screen is drawn again once the flood is over, its end included.
      await page.waitForFunction(
        () => window.__tabs.f.content.querySelector('.xterm-rows')?.textContent.includes('processus terminé'),
        null,
        { polling: 100, timeout: 10000 },
      );
    } finally {
      await cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
    }
  });
});

test('a flood draws the screen a few times a second, not at every frame, and no slice follows a drawing in the same turn', async () => {
  await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page }) => {
    await addTab(page, 'r', "new T.TerminalTab({ program: 'sh', args: ['-c', 'read go; exec yes'], title: 'r' })");
    await countOutput(page, 'r', 'pty-data');
    // Every drawing of rows by the emulator's renderer, and every frame of
    // the page, while the tab holds a flood.
    await page.evaluate(() => {
      const tab = window.__tabs.r;
      const renderer = tab.term._core._renderService._renderer.value;
      const draw = renderer.renderRows.bind(renderer);
      const R = (window.__draws = { draws: 0, frames: 0, from: 0, to: 0, drawAt: [], parseAt: [] });
      const note = (what) => {
        if (!tab.flooded) return;
        const t = performance.now();
        if (!R.from) R.from = t;
        R.to = t;
        R[what] += 1;
      };
      renderer.renderRows = (start, end) => {
        note('draws');
        if (tab.flooded && !R.done) R.drawAt.push(performance.now());
        return draw(start, end);
      };
      const feed = tab.feedPiece.bind(tab);
      tab.feedPiece = () => {
        const t = performance.now();
        const n = feed();
        if (n > 0 && !R.done) R.parseAt.push(t);
        return n;
      };
      const frame = () => {
        note('frames');
        if (!R.done) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const id = await page.evaluate(() => window.__tabs.r.termId);
    await page.evaluate((i) => window.__TARNEL__.invoke('pty_write', { id: i, data: '\r' }), id);
    await page.waitForFunction(() => window.__flow.parsed >= 2 << 20, null, { polling: 100, timeout: 120000 });
    const r = await page.evaluate(() => Object.assign(window.__draws, { done: true }));
    await page.evaluate((i) => window.__TARNEL__.invoke('pty_kill', { id: i }), id);
    // At most one drawing per quarter of a second, with one frame of slack
    // at either end.
    const most = Math.floor((r.to - r.from) / 250) + 3;
    assert.ok(r.draws <= most, `${r.draws} drawings in ${Math.round(r.to - r.from)} ms of flood (${r.frames} frames)`);
    // A drawing's frame holds the page's thread for long: the slice after
    // it waits a few ms, in which keys and timers take their turn.
    assert.ok(r.drawAt.length >= 2, `${r.drawAt.length} drawings`);
    for (const at of r.drawAt) {
      const next = r.parseAt.find((t) => t > at);
      if (next !== undefined) assert.ok(next - at >= 4, `output parsed ${(next - at).toFixed(1)} ms after a drawing`);
    }
  });
});

test('sequences with the largest counts complete, and what follows them shows', async () => {
  await withShell({ storage: FR }, async ({ page, host, errors }) => {
    await addTab(page, 'q', "new T.TerminalTab({ program: 'cat', title: 'q' })");
    const id = await page.evaluate(() => window.__tabs.q.termId);
    const cols = await page.evaluate(() => window.__tabs.q.term.cols);
    const HUGE = 2147483647;
    // The name of each sequence and what follows CSI, with the count.
    const cases = [
      ['REP, repeat the last character', `${HUGE}b`],
      ['ICH, insert characters', `${HUGE}@`],
      ['DCH, delete characters', `${HUGE}P`],
      ['ECH, erase characters', `${HUGE}X`],
      ['IL, insert lines', `${HUGE}L`],
      ['DL, delete lines', `${HUGE}M`],
      ['SU, scroll up', `${HUGE}S`],
      ['SD, scroll down', `${HUGE}T`],
      ['CHT, tabs forward', `${HUGE}I`],
      ['CBT, tabs back', `${HUGE}Z`],
      ['SL, scroll left', `${HUGE} @`],
      ['SR, scroll right', `${HUGE} A`],
      ['DECIC, insert columns', `${HUGE}'}`],
      ['DECDC, delete columns', `${HUGE}'~`],
      ['CUF, cursor forward', `${HUGE}C`],
      ['CUB, cursor back', `${HUGE}D`],
      ['CUD, cursor down', `${HUGE}B`],
      ['CUU, cursor up', `${HUGE}A`],
      ['CNL, next line', `${HUGE}E`],
      ['CPL, preceding line', `${HUGE}F`],
      ['HPR, column forward', `${HUGE}a`],
      ['VPR, line forward', `${HUGE}e`],
      ['CUP, cursor position', `${HUGE};${HUGE}H`],
      ['DECSTBM, scroll region', `${HUGE};${HUGE}r`],
    ];
    for (const [i, [name, seq]] of cases.entries()) {
      // The screen cleared, some lines, an "x" at the top left just before
      // the sequence (the character a repeat repeats), then a mark on a
      // line of its own.
      const out = `\x1b[r\x1b[2J\x1b[H\r\nline 2\r\nline 3\x1b[Hx\x1b[${seq}\x1b[r\x1b[H\r\n\x1b[2KEND-${i}\r\n`;
      await host.sendEvent('pty-data', { id, data: Buffer.from(out).toString('base64') });
      await waitText(page, 'q', new RegExp(`^END-${i}$`, 'm'), 20000).catch((e) => {
        throw new Error(`${name}: ${e.message}`);
      });
      if (name.startsWith('REP')) {
        // Repeated as far as the screen shows.
        const lines = (await tabText(page, 'q')).split('\n');
        assert.ok(lines.some((l) => l === 'x'.repeat(cols)), `${name}: ${JSON.stringify(lines.slice(-5))}`);
      }
    }
    assert.deepEqual(errors, []);
  });
});

test("after a flood, the emulator's hidden input field stands at the cursor again", async () => {
  await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page }) => {
    // Floods, then waits with the cursor on the last row, past where any
    // line of the flood left it.
    await addTab(page, 'c', "new T.TerminalTab({ program: 'sh', args: ['-c', 'read go; seq 1 300000; printf %s \\'that was all\\'; read end'], title: 'c' })");
    await countOutput(page, 'c', 'pty-data');
    const id = await page.evaluate(() => window.__tabs.c.termId);
    await page.evaluate((i) => window.__TARNEL__.invoke('pty_write', { id: i, data: '\r' }), id);
    await waitText(page, 'c', /^that was all$/m, 120000);
    await page.waitForFunction(() => !window.__tabs.c.flooded, null, { polling: 100, timeout: 30000 });
    // Where the input method's window goes: the cursor's cell, as the
    // emulator places the field when it follows every move.
    const at = await page.evaluate(() => {
      const t = window.__tabs.c.term;
      const cell = t._core._renderService.dimensions.css.cell;
      const cursor = t.buffer.active;
      return {
        field: [parseFloat(t.textarea.style.left), parseFloat(t.textarea.style.top)],
        cursor: [Math.min(cursor.cursorX, t.cols - 1) * cell.width, cursor.cursorY * cell.height],
        row: cursor.cursorY,
        column: cursor.cursorX,
        rows: t.rows,
      };
    });
    assert.equal(at.row, at.rows - 1, 'the cursor is on the last row');
    assert.ok(at.column >= 12, `the cursor is at column ${at.column}`);
    // The style keeps a few decimals of the place.
    const off = Math.max(...at.field.map((v, i) => Math.abs(v - at.cursor[i])));
    assert.ok(off < 0.01, `the field stands at ${at.field}, the cursor's cell at ${at.cursor}`);
  });
});

test('keys typed elsewhere go before waiting output, which is parsed in bounded slices between them and caught up once they stop', async () => {
  await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page, host }) => {
    await addTab(page, 'e', "new T.TerminalTab({ program: 'cat', title: 'e' })");
    const id = await page.evaluate(() => window.__tabs.e.termId);
    // A field outside the terminal takes the keys; each of them notes how
    // much output still waited for the emulator. The emulator's parsing is
    // summed per task of the page.
    await page.evaluate(() => {
      const tab = window.__tabs.e;
      const field = document.createElement('input');
      field.id = 'elsewhere';
      field.style.cssText = 'position:fixed;left:0;top:0;z-index:10000';
      document.body.append(field);
      const W = (window.__elsewhere = { keys: [], tasks: [] });
      field.addEventListener('keydown', () => W.keys.push([performance.now(), tab.pending]));
    });
    await page.evaluate(`(${PARSED_PER_TASK})(window.__tabs.e, window.__elsewhere.tasks)`);
    await page.focus('#elsewhere');
    // Keys go on while the output is sent.
    let sending = true;
    const keeping = (async () => {
      while (sending) {
        await page.keyboard.press('x');
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    // 6 MiB of coloured lines that move the cursor about (nothing of them
    // is plain enough to be skipped), in events of 1 MiB, while keys go to
    // the field.
    const lines = [];
    for (let i = 0, size = 0; size < 6 << 20; i++) {
      lines.push(`\x1b[3${i % 8}mligne ${i} ${'abcdefghij'.repeat(i % 9)}\x1b[0m${i % 7 === 0 ? '\x1b[2A\x1b[2B' : ''}\r\n`);
      size += lines[i].length;
    }
    const output = Buffer.from(lines.join(''));
    try {
      for (let at = 0; at < output.length; at += 1 << 20) {
        await host.sendEvent('pty-data', { id, data: output.subarray(at, at + (1 << 20)).toString('base64') });
      }
    } finally {
      sending = false;
      await keeping;
    }
    await page.keyboard.type('abcdefghijklmnopqrstuvwxyz0123', { delay: 30 });
    const typed = await page.evaluate(() => window.__elsewhere.keys.slice(-30));
    assert.equal(typed.length, 30);
    for (const [, waiting] of typed) assert.ok(waiting > 0, `a key came once the output was parsed: ${JSON.stringify(typed)}`);

    // Once the keys stop, the emulator parses the rest: its screen and
    // scrollback end as those of an emulator given the whole output at once.
    await page.waitForFunction(() => window.__tabs.e.pending === 0 && window.__tabs.e.feedQueue.length === 0, null, { polling: 100, timeout: 120000 });
    const { tasks, keyTimes, same } = await page.evaluate(async (b64) => {
      const tab = window.__tabs.e;
      const W = window.__elsewhere;
      const Terminal = tab.term.constructor;
      const ref = new Terminal({ cols: tab.term.cols, rows: tab.term.rows, scrollback: tab.term.options.scrollback, allowProposedApi: true });
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      await new Promise((r) => ref.write(bytes, r));
      const text = (t) => {
        const b = t.buffer.active;
        const out = [`cursor ${b.cursorX},${b.cursorY} base ${b.baseY}`];
        for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
        return out;
      };
      const mine = text(tab.term), theirs = text(ref);
      const first = mine.findIndex((l, i) => l !== theirs[i]);
      ref.dispose();
      return {
        tasks: W.tasks,
        keyTimes: W.keys.map(([t]) => t),
        same: first === -1 && mine.length === theirs.length ? null : { line: first, mine: mine[first], theirs: theirs[first], lengths: [mine.length, theirs.length] },
      };
    }, output.toString('base64'));
    const slices = slicesWhileKeys(tasks, keyTimes);
    assert.ok(slices.length > 0, 'nothing was parsed while the keys came');
    // A slice stops once it has parsed 32 KiB, at the end of a piece of at
    // most 4 KiB.
    const most = Math.max(...slices);
    assert.ok(most <= 32768 + 4096, `a slice parsed ${most} bytes while keys went elsewhere (${slices.join(' ')})`);
    assert.equal(same, null, `the screens differ: ${JSON.stringify(same)}`);
  });
});

test('keys typed in a row elsewhere come first: no slice and no drawing of the flood in the frame of a key, one slice a second while they come, and the flood goes on once they stop', async () => {
  await withShell({ storage: FR, viewport: { width: 1200, height: 800 } }, async ({ page }) => {
    await addTab(page, 'r', "new T.TerminalTab({ program: 'sh', args: ['-c', 'read go; exec yes'], title: 'r' })");
    await countOutput(page, 'r', 'pty-data');
    // A field outside the terminal takes the keys. Noted: each key and the
    // frame after it, each task that parses output, each drawing of rows.
    await page.evaluate(() => {
      const tab = window.__tabs.r;
      const field = document.createElement('input');
      field.id = 'elsewhere';
      field.style.cssText = 'position:fixed;left:0;top:0;z-index:10000';
      document.body.append(field);
      const W = (window.__elsewhere = { keys: [], tasks: [], draws: [] });
      field.addEventListener('keydown', () => {
        const key = [performance.now(), null];
        W.keys.push(key);
        requestAnimationFrame(() => {
          key[1] = performance.now();
        });
      });
      const renderer = tab.term._core._renderService._renderer.value;
      const draw = renderer.renderRows.bind(renderer);
      renderer.renderRows = (start, end) => {
        W.draws.push(performance.now());
        return draw(start, end);
      };
    });
    await page.evaluate(`(${PARSED_PER_TASK})(window.__tabs.r, window.__elsewhere.tasks)`);
    const id = await page.evaluate(() => window.__tabs.r.termId);
    await page.evaluate((i) => window.__TARNEL__.invoke('pty_write', { id: i, data: '\r' }), id);
    await page.waitForFunction(() => window.__flow.parsed >= 1 << 20 && window.__tabs.r.flooded, null, { polling: 50, timeout: 60000 });
    await page.focus('#elsewhere');
    await page.keyboard.type('abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmn', { delay: 30 });
    const parsedAtEnd = await page.evaluate(() => window.__flow.parsed);
    // The flood is parsed and drawn again once the keys stop.
    await page.waitForFunction(
      ([before]) => {
        const W = window.__elsewhere;
        const last = W.keys[W.keys.length - 1][0];
        return window.__flow.parsed > before + (1 << 20) && W.draws.some((t) => t > last);
      },
      [parsedAtEnd],
      { polling: 50, timeout: 60000 },
    );
    const { keys, tasks, draws } = await page.evaluate(() => window.__elsewhere);
    await page.evaluate((i) => window.__TARNEL__.invoke('pty_kill', { id: i }), id);
    assert.equal(keys.length, 50);
    const from = keys[0][0];
    const to = keys[keys.length - 1][0];
    const during = tasks.filter(([t, bytes]) => bytes > 0 && t > from && t < to).map(([t]) => t);
    // Nothing of the flood between a key and its frame (a frame that takes
    // longer than 100 ms no longer holds it).
    for (const [k, f] of keys) {
      if (f === null || f - k > 100) continue;
      const parsed = during.filter((t) => t > k && t < f);
      const drawn = draws.filter((t) => t > k && t < f);
      assert.deepEqual([parsed, drawn], [[], []], `output parsed or drawn between a key at ${k.toFixed(1)} and its frame at ${f.toFixed(1)}`);
    }
    // While keys come less than 100 ms apart, a slice a second; other slices
    // only after a pause of the keys.
    let last = -Infinity;
    for (const t of during) {
      const key = Math.max(...keys.map(([k]) => k).filter((k) => k < t));
      assert.ok(t - key >= 95 || t - last >= 990, `a slice at ${t.toFixed(1)}, ${(t - key).toFixed(1)} ms after a key and ${(t - last).toFixed(1)} ms after the last slice`);
      last = t;
    }
  });
});
