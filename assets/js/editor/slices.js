// Long work on big documents in short slices of the main thread: a text cut
// into the editor's lines a piece at a time, and steps of work (generators)
// run until a deadline, then resumed in a later task. The budgets are wall
// time, so a busy machine makes the slices fewer, not longer.

import { Text } from "@codemirror/state";

/** Wall time of one slice of background work, in milliseconds. */
export const SLICE_MS = 12;

/** Characters of text split into lines in one piece. */
const PIECE = 128 * 1024;

/** Resolves in a new task, after what is queued now (rendering included
 *  when a frame is due). */
export function nextTask() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/** Resolves in a later task, after the timers due by now (input and other
 *  work waiting on the page gets its turn first). */
export function nextTurn() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** Calls `fn` when the page is idle (in a later task where the engine has no
 *  idle callbacks); answers a function that cancels the call. */
export function whenIdle(fn) {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(() => fn(), { timeout: 200 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(fn, 0);
  return () => clearTimeout(id);
}

/** Resolves in a task after the next frame, so that the frame's work and
 *  the tasks due meanwhile come first; after `ms` when no frame comes (a
 *  page that is not shown draws none). */
export function afterFrame(ms = 100) {
  return Promise.race([afterPaint(), new Promise((resolve) => setTimeout(resolve, ms))]);
}

/** Resolves after the next frame has been painted. */
export function afterPaint() {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

/** Runs the steps of a generator until it ends or the deadline (a
 *  performance.now() time) has passed; answers the generator's last result. */
export function runSteps(steps, deadline = Infinity) {
  for (;;) {
    const r = steps.next();
    if (r.done || performance.now() >= deadline) return r;
  }
}

/** The editor's document of a text, split as the editor splits it ("\n",
 *  "\r\n" and "\r" end lines). A long text is cut after a "\n" into pieces
 *  joined in turn, yielding to the page between pieces, so no single task
 *  splits megabytes. */
export async function textOf(content) {
  if (typeof content !== "string") return content;
  const split = (s) => Text.of(s.split(/\r\n?|\n/));
  if (content.length <= PIECE) return split(content);
  let doc = null;
  let pos = 0;
  let since = performance.now();
  while (pos < content.length) {
    // Cut after a "\n": a "\r\n" pair never spans two pieces. The piece's
    // last line is empty and the next piece's first line continues it.
    const nl = content.indexOf("\n", pos + PIECE);
    const end = nl < 0 ? content.length : nl + 1;
    const part = split(content.slice(pos, end));
    doc = doc ? doc.append(part) : part;
    pos = end;
    if (pos < content.length && performance.now() - since > SLICE_MS) {
      await nextTask();
      since = performance.now();
    }
  }
  return doc;
}

/** Characters of a long text made into lines before it is shown. */
const FIRST_LINES = 64 * 1024;

/** Where a long text's first lines end: after the first "\n" past the first
 *  screens, so that the first lines' last line is empty and the rest's first
 *  line continues it (a "\r\n" pair stays whole); -1 when there is no such
 *  "\n". */
function firstCut(content) {
  const nl = content.indexOf("\n", FIRST_LINES);
  return nl < 0 ? -1 : nl + 1;
}

const linesOf = (s) => Text.of(s.split(/\r\n?|\n/));

/** A long text's first lines, as the editor's document (`doc`), and the
 *  text that follows them (`rest`), cut as firstCut says. Null when the text
 *  has no such cut or nothing after it. */
export function firstLines(content) {
  const cut = firstCut(content);
  if (cut < 0 || cut === content.length) return null;
  return { doc: linesOf(content.slice(0, cut)), rest: content.slice(cut) };
}

/** The first lines of a file's text while its answer is still coming: `take`
 *  is the `onText` of the read (see core.js); `ready` resolves once the
 *  pieces come to the first lines of a text of more than `from` bytes,
 *  with `{ doc, cut, value }`: the first lines as the editor's document, the
 *  length of the text they hold (the rest of the answer's text starts
 *  there) and the answer without its text. It stays pending for a shorter
 *  text, a text without such a cut in its first `from` characters, or a
 *  host that sends no pieces. */
export function earlyLines(from) {
  let head = "";
  let done = false;
  let found;
  const ready = new Promise((resolve) => { found = resolve; });
  const take = ({ key, size, text, value }) => {
    if (done || key !== "content" || size <= from) return;
    head += text;
    const cut = firstCut(head);
    if (cut > 0) {
      done = true;
      found({ doc: linesOf(head.slice(0, cut)), cut, value });
    } else if (head.length > from) {
      done = true;
    }
    if (done) head = "";
  };
  return { take, ready };
}

/** Sets a performance mark for a step of opening a file (for profiling in
 *  the web inspector and for the benchmarks); one of each name is kept. */
export function markOpen(step) {
  const name = `editor-open:${step}`;
  try {
    performance.clearMarks(name);
    performance.mark(name);
  } catch {
    /* no user timing */
  }
}
