// Terminal tabs: one local terminal (a pty of the core) or one remote terminal
// (a channel of an SSH connection) shown in an xterm.js emulator. The
// emulator's code is loaded when the first terminal starts.
import { api, errorText, invoke, listen, showStatus, startedUp, tr } from "../core/core.js";
import { TabBase } from "../shell/layout.js";
import { confirmDialog } from "../shell/dialogs.js";
import { decodeBase64 } from "./base64.js";

export const terminalsAvailable = true;

const SEP = " · ";
const FIT_DELAY_MS = 30;

export const TERM_THEME = Object.freeze({
  background: "#141518",
  foreground: "#d6d7dc",
  cursor: "#e9a23b",
  cursorAccent: "#141518",
  selectionBackground: "#4a3d26",
  black: "#2a2b30",
  red: "#ff7b72",
  green: "#4cd06a",
  yellow: "#e9a23b",
  blue: "#8fb8ff",
  magenta: "#d59bf6",
  cyan: "#7fd6c2",
  white: "#d6d7dc",
  brightBlack: "#6f7480",
  brightRed: "#ffa198",
  brightGreen: "#7ee08f",
  brightYellow: "#f2c46d",
  brightBlue: "#b8d1ff",
  brightMagenta: "#e4bdfb",
  brightCyan: "#a8e8d9",
  brightWhite: "#ffffff",
});

export const TERM_OPTIONS = Object.freeze({
  fontFamily: "Menlo, 'DejaVu Sans Mono', 'Liberation Mono', monospace",
  fontSize: 13,
  lineHeight: 1.15,
  cursorBlink: true,
  scrollback: 5000,
  macOptionIsMeta: false,
  theme: TERM_THEME,
});

// ---------------------------------------------------------------- texts

/** A text between single quotes for a POSIX shell. */
export function shQuote(text) {
  return `'${String(text).replaceAll("'", "'\\''")}'`;
}

const firstWord = (text) => String(text ?? "").trim().split(/\s+/)[0] || "";

/** The last "/"-separated part of a folder ("/" for the root). */
function folderName(folder) {
  const trimmed = folder.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

/** The line a remote login shell runs: into the folder when there is one. */
export function remoteLine(dir) {
  const tail = 'exec "$SHELL" -l';
  return dir ? `cd ${shQuote(dir)} 2>/dev/null; ${tail}` : tail;
}

/** The arguments of the system's ssh program for a client, or an error text
 *  when the host or user would be read as an option. */
export function systemSshArgs(client, dir) {
  const host = String(client.host ?? "");
  const user = String(client.user ?? "");
  for (const word of [host, user]) {
    if (word.startsWith("-")) return { error: tr("« {} » ne peut pas commencer par « - ».", word) };
  }
  const target = user ? `${user}@${host}` : host;
  return { args: ["-t", "-p", String(client.port ?? 22), "--", target, remoteLine(dir)] };
}

// ---------------------------------------------------------------- routing

/** The routing of one family of terminals (local or remote): its commands,
 *  the tabs by terminal id, and what arrived before a tab claimed its id. */
export class TerminalIo {
  constructor(commands, events) {
    this.commands = commands;
    this.tabs = new Map();
    this.early = new Map();
    this.exited = new Set();
    // Ids whose tab has gone: what still comes for them is dropped until
    // their exit.
    this.gone = new Set();
    listen(events.data, (e) => this.data(e.payload?.id, e.payload?.data, e.payload?.skip === true)).catch(() => {});
    listen(events.exit, (e) => this.exit(e.payload)).catch(() => {});
  }

  /** `skip`: the core left out output right before this (see
   *  TerminalTab.skipScrolled). */
  data(id, base64, skip = false) {
    let bytes;
    try {
      bytes = decodeBase64(String(base64 ?? ""));
    } catch {
      return;
    }
    if (this.gone.has(id)) return;
    const tab = this.tabs.get(id);
    if (tab) tab.output(bytes, skip);
    else {
      const list = this.early.get(id) ?? [];
      list.push(bytes);
      this.early.set(id, list);
    }
  }

  exit(id) {
    if (this.gone.delete(id)) return;
    const tab = this.tabs.get(id);
    if (tab) tab.ended();
    else this.exited.add(id);
  }

  /** Registers a tab under its id: answers the early chunks, oldest first,
   *  and whether the process has already ended. */
  claim(id, tab) {
    this.tabs.set(id, tab);
    const chunks = this.early.get(id) ?? [];
    this.early.delete(id);
    const ended = this.exited.delete(id);
    return { chunks, ended };
  }

  /** Forgets an id that no tab will show (its exit may still come). */
  release(id, ended = false) {
    this.tabs.delete(id);
    this.early.delete(id);
    if (!this.exited.delete(id) && !ended) this.gone.add(id);
  }

  write(id, data) {
    return invoke(this.commands.write, { id, data });
  }
  /** Tells the core that the emulator has taken `bytes` more bytes of the
   *  terminal's output (see TerminalTab.parsed), and, for a local terminal,
   *  the lines it keeps when it is plain after them (see plainKeep). */
  ack(id, bytes, term) {
    const keep = this.commands.keeps && term ? plainKeep(term) : 0;
    invoke(this.commands.ack, keep ? { id, bytes, keep } : { id, bytes }).catch(() => {});
  }
  resize(id, cols, rows) {
    return invoke(this.commands.resize, { id, cols, rows });
  }
  close(id) {
    return invoke(this.commands.close, { id });
  }
  async busy(id) {
    if (!this.commands.busy) return null;
    try {
      return (await invoke(this.commands.busy, { id })) || null;
    } catch {
      return null;
    }
  }
}

export const localIo = new TerminalIo(
  { write: "pty_write", resize: "pty_resize", close: "pty_kill", busy: "pty_busy", ack: "pty_ack", keeps: true },
  { data: "pty-data", exit: "pty-exit" },
);
export const remoteIo = new TerminalIo(
  { write: "ssh_term_write", resize: "ssh_term_resize", close: "ssh_term_close", busy: null, ack: "ssh_term_ack" },
  { data: "ssh-data", exit: "ssh-exit" },
);

// ---------------------------------------------------------------- the tab

/** The core sends a terminal's output while less than 256 KiB of it waits
 *  for the emulator, and goes on once 192 KiB or less do
 *  (src/pty/output_flow.hpp). The tab tells it what the emulator has parsed
 *  in steps of this size, which must stay under the second figure: what is
 *  left untold never keeps the core waiting. */
const ACK_STEP = 65536;

/** The emulators parse the terminals' output in slices of the page's main
 *  thread: pieces until SLICE_MS is spent. Output that comes while nothing
 *  waits is parsed at once, in the task that brought it. A flood (a slice
 *  ran out of time with output left) goes on at the page's own pace, each
 *  next slice a message the window posts to itself, and never a timer: a
 *  hidden page (the window unmapped or on another desktop) holds nested
 *  timers to one a second and runs no frames. Not a MessageChannel's
 *  message: WebKit carries those through its UI process (some 0.5 ms a
 *  message, against 0.03 for the window's own), the process that also
 *  brings the page its keys.
 *
 *  Slices that follow each other as tasks leave the window's frames
 *  waiting, and its keys and clicks too (WebKit hands them to the page only
 *  when its run loop has nothing more pressing, and the next key only once
 *  the page has taken the last one). So, while the page is shown, once no
 *  frame has come for FRAME_DUE_MS the next slice waits for one; and for
 *  IN_USE_MS after a key or a click, slices are of IN_USE_SLICE_MS and
 *  the next comes after a gap as long as the last took (IN_USE_GAP_MS at
 *  least), in which keys typed beside the flood (or into its terminal:
 *  Ctrl+C) go in; output that comes meanwhile, the flood's next reads,
 *  waits for that slice too rather than take the gap. Each key waits on
 *  the page, and the next only once WebKit has seen the page take the
 *  last, so that a page busier than that holds each key of a typed line a
 *  little longer than the one before. The emulator then parses at a third
 *  of its pace or so; a local terminal's program that writes plain lines
 *  keeps its own, the core holding only what the emulator keeps
 *  (src/pty/held_output.hpp); other output waits on the page.
 *
 *  Keys and clicks that go elsewhere (an editor beside the flood) come
 *  first: no slice runs between such a key and the frame that shows what it
 *  did; slices parse at most ELSEWHERE_SLICE_BYTES, and the next waits
 *  ELSEWHERE_GAP_MS at least after that frame, and four times as long as
 *  the last took. While such keys come in a row (less than KEY_PAUSE_MS
 *  apart), the flood waits for them to pause, and takes one slice every
 *  TYPING_SLICE_MS meanwhile: on a machine whose processors are all busy,
 *  the page's thread then sleeps between keys rather than take turns with
 *  the other processes, and keys no longer queue behind each other. The
 *  page then spends a fifth of its thread on the flood at most, and less
 *  of it on the garbage of the output it parses: the rest goes to the keys
 *  and their frames. What the emulator has not parsed meanwhile waits in
 *  the page (and the core holds what comes after it); the emulator catches
 *  up at its own pace once IN_USE_MS has gone without a key or a click.
 *
 *  One feeder serves every tab, a piece of each in turn, so that eight
 *  floods share the page rather than take a slice each in a row.
 *
 *  A flooded screen's drawing (a few times a second, see pacedRenders)
 *  holds the page's thread for tens of milliseconds: every row has changed
 *  and the window paints in software. It comes due as the emulator parses,
 *  within a slice; its frame would then follow the slice at once, both one
 *  block of the page's thread. So the slice ends there, the drawing is
 *  asked for from a task of its own, and the next slice comes
 *  DRAWN_GAP_MS after its frame, the page's other tasks (keys, timers)
 *  taking their turn between the three. */
const SLICE_MS = 10;
const DRAWN_GAP_MS = 5;
const FRAME_DUE_MS = 100;
/** A frame that does not come within this time (a page shown but not
 *  drawn) lets the next slice go without it. */
const FRAME_WAIT_MS = 100;
const IN_USE_MS = 1000;
const IN_USE_GAP_MS = 5;
const IN_USE_SLICE_MS = 5;
const ELSEWHERE_GAP_MS = 25;
const ELSEWHERE_SLICE_BYTES = 32768;
const TYPING_SLICE_MS = 1000;

/** When the page last had a key or a click (its last input event), and
 *  where it went. */
let inputAt = -Infinity;
let inputTarget = null;
let watchingInput = false;
function watchInput() {
  if (watchingInput) return;
  watchingInput = true;
  for (const kind of ["keydown", "pointerdown"]) {
    window.addEventListener(
      kind,
      (e) => {
        inputAt = performance.now();
        inputTarget = e.target instanceof Node ? e.target : null;
        feeder.awaitFrame();
      },
      true,
    );
  }
}

/** Keys or clicks come, and not into `element`: the user works elsewhere. */
function inUseElsewhere(element) {
  return performance.now() - inputAt < IN_USE_MS && !(inputTarget && element.contains(inputTarget));
}

/** Keys or clicks come, and into none of `tabs`' terminals. */
function tabsInUseElsewhere(tabs) {
  for (const tab of tabs) {
    if (!inUseElsewhere(tab.content)) return false;
  }
  return true;
}

/** The data of the window's messages to itself that run the next slice. */
const SLICE_MESSAGE = "tarnel-terminal-slice";

const feeder = {
  tabs: new Set(),
  listening: false,
  // When a slice last ran out of time with output left, and how long the
  // last slice took.
  fullAt: -Infinity,
  spent: 0,
  // A slice is on its way: in this task's microtasks, after the next frame
  // or as a message posted.
  due: false,
  waiting: 0,
  waitTimer: null,
  // When the page last drew a frame, and whether one is asked for.
  drawn: 0,
  watching: false,
  // A key or a click came and the frame that shows what it did is still to
  // be drawn; a slice of tabs it did not go to is held until then.
  inputFrame: 0,
  inputFrameTimer: null,
  held: false,
  // When the last slice began.
  ranAt: -Infinity,
  // Tabs whose flooded screen is due to be drawn; whether a task asks for
  // it, and whether the next slice waits for that drawing's frame.
  drawing: new Set(),
  drawTimer: null,
  afterDrawing: false,
  drawnTimer: null,

  /** `tab` has output to parse. */
  want(tab) {
    this.listen();
    this.tabs.add(tab);
    if (this.due) return;
    // Output that came together in one task (the core's events of a loop
    // turn) is parsed together.
    this.due = true;
    // The flood's next reads while the user works: they keep the gap.
    const now = performance.now();
    if (!document.hidden && now - inputAt < IN_USE_MS && now - this.fullAt < IN_USE_MS) return this.next();
    queueMicrotask(() => this.slice());
  },

  /** The next slice: at once while the page is hidden; else after a gap
   *  while the user works, or once a frame has come within FRAME_DUE_MS. */
  next() {
    this.due = true;
    if (document.hidden) return this.post();
    const now = performance.now();
    if (!this.watching) {
      this.watching = true;
      if (!this.drawn) this.drawn = now;
      requestAnimationFrame(() => {
        this.watching = false;
        this.drawn = performance.now();
      });
    }
    if (now - inputAt < IN_USE_MS) {
      const gap = tabsInUseElsewhere(this.tabs)
        ? Math.max(ELSEWHERE_GAP_MS, 4 * this.spent)
        : Math.max(IN_USE_GAP_MS, this.spent);
      this.waitTimer = setTimeout(() => this.post(), gap);
      return;
    }
    if (now - this.drawn < FRAME_DUE_MS) return this.post();
    this.waiting = requestAnimationFrame(() => this.post());
    this.waitTimer = setTimeout(() => this.post(), FRAME_WAIT_MS);
  },

  /** A key or a click came: until its frame is drawn (or FRAME_WAIT_MS has
   *  gone, for a page shown but not drawn), floods beside it wait. */
  awaitFrame() {
    if (document.hidden || this.inputFrame) return;
    this.inputFrame = requestAnimationFrame(() => this.frameCame());
    this.inputFrameTimer = setTimeout(() => this.frameCame(), FRAME_WAIT_MS);
  },

  frameCame() {
    cancelAnimationFrame(this.inputFrame);
    clearTimeout(this.inputFrameTimer);
    this.inputFrame = 0;
    this.inputFrameTimer = null;
    if (!this.held) return;
    this.held = false;
    // Called before the frame's rendering: the gap begins with it.
    this.next();
  },

  listen() {
    if (this.listening) return;
    this.listening = true;
    window.addEventListener("message", (e) => {
      if (e.source === window && e.data === SLICE_MESSAGE) this.slice();
    });
    document.addEventListener("visibilitychange", () => {
      // Hidden, neither a frame nor (soon) a timer comes.
      if (document.hidden && this.inputFrame) this.frameCame();
      if (document.hidden && (this.waiting || this.waitTimer !== null)) this.post();
      if (document.hidden && this.afterDrawing) this.drawingDone();
    });
  },

  post() {
    if (this.waiting) cancelAnimationFrame(this.waiting);
    clearTimeout(this.waitTimer);
    this.waiting = 0;
    this.waitTimer = null;
    window.postMessage(SLICE_MESSAGE, "*");
  },

  /** Pieces of each tab in turn until the slice is spent or nothing is left. */
  slice() {
    if (!document.hidden && tabsInUseElsewhere(this.tabs)) {
      // A frame with what the user's key did comes first.
      if (this.inputFrame) {
        this.held = true;
        return;
      }
      // Keys typed in a row: the flood waits for a pause (its screen is not
      // drawn meanwhile either), and takes a slice at least every
      // TYPING_SLICE_MS.
      const now = performance.now();
      const until = Math.min(inputAt + KEY_PAUSE_MS, this.ranAt + TYPING_SLICE_MS);
      if (until > now) {
        clearTimeout(this.waitTimer);
        this.waitTimer = setTimeout(() => this.post(), until - now);
        return;
      }
    }
    this.due = false;
    const start = performance.now();
    this.ranAt = start;
    const inUse = !document.hidden && start - inputAt < IN_USE_MS;
    const limit = inUse ? IN_USE_SLICE_MS : SLICE_MS;
    const most = inUse && tabsInUseElsewhere(this.tabs) ? ELSEWHERE_SLICE_BYTES : Infinity;
    let fed = 0;
    while (this.tabs.size > 0) {
      for (const tab of this.tabs) {
        const n = tab.feedPiece();
        if (n === 0) this.tabs.delete(tab);
        fed += n;
      }
      if (fed >= most || this.drawing.size > 0 || performance.now() - start >= limit) break;
    }
    if (this.tabs.size === 0) {
      this.drawn = 0;
      return;
    }
    this.fullAt = performance.now();
    this.spent = this.fullAt - start;
    for (const tab of this.tabs) tab.floodOn();
    if (this.drawing.size > 0) {
      // The next slice comes after the drawing's frame (drawingDone).
      this.due = true;
      this.afterDrawing = true;
      return;
    }
    this.next();
  },

  /** `tab`'s flooded screen is due to be drawn: from a task of its own, and
   *  the slice under way ends. False while the page is hidden (it draws no
   *  frame): the caller draws at once. */
  draw(tab) {
    if (document.hidden) return false;
    this.drawing.add(tab);
    if (this.drawTimer === null) this.drawTimer = setTimeout(() => this.drawNow(), 0);
    return true;
  },

  drawNow() {
    this.drawTimer = null;
    const tabs = [...this.drawing];
    this.drawing.clear();
    for (const tab of tabs) {
      if (!tab.disposed) tab.flushRenders();
    }
    if (!this.afterDrawing) return;
    // Called before the frame's rendering: the timer it sets runs after it.
    requestAnimationFrame(() => {
      clearTimeout(this.drawnTimer);
      this.drawnTimer = setTimeout(() => this.drawingDone(), DRAWN_GAP_MS);
    });
    // A page shown but not drawn.
    this.drawnTimer = setTimeout(() => this.drawingDone(), FRAME_WAIT_MS);
  },

  /** The drawing's frame came (or will not): the slices go on. */
  drawingDone() {
    clearTimeout(this.drawnTimer);
    this.drawnTimer = null;
    if (!this.afterDrawing) return;
    this.afterDrawing = false;
    this.next();
  },
};

/** Output goes to the emulator in pieces of at most this many bytes, so
 *  that a slice ends soon after its time is up whatever the core sent at
 *  once. */
const FEED_PIECE = 4096;

/** Sequences whose count the emulator spends a step on per line, tab stop
 *  or character (insert and delete lines, scroll up and down, tabs forward
 *  and back, repeat the last character), with the most that can change the
 *  screen: a count up to 2^31 - 1 would hold the tab for minutes or for good.
 *  Counts of the other sequences cost a line's cells at most. */
const COUNT_BOUNDS = [
  [{ final: "L" }, (t) => t.rows],
  [{ final: "M" }, (t) => t.rows],
  [{ final: "S" }, (t) => t.rows],
  [{ final: "T" }, (t) => t.rows],
  [{ final: "I" }, (t) => t.cols],
  [{ final: "Z" }, (t) => t.cols],
  [{ final: "b" }, (t) => t.cols * t.rows],
];

/** Lowers the counts of COUNT_BOUNDS before the emulator's own handlers
 *  read them. The public parser hands a handler a copy of the parameters;
 *  a handler registered through the emulator's core gets those its own
 *  handlers read next, and lowers the count in place. */
export function boundCounts(term) {
  for (const [id, most] of COUNT_BOUNDS) {
    term._core.registerCsiHandler(id, (params) => {
      const m = most(term);
      if (params.length > 0 && params.params[0] > m) params.params[0] = m;
      return false;
    });
  }
}

/** The emulator's buffer lines, once its scrollback is full, are reused for
 *  each line the output scrolls in: the oldest line takes a copy of a blank
 *  one (`copyFrom`, read from a line of the instance), which gives it two
 *  new maps each time (its combined characters and its extended
 *  attributes), most often to replace two empty ones. On a flood of short
 *  lines that is millions of objects a second, and most of the web
 *  process's growth while it lasts. The copy here keeps a line's own empty
 *  map when the line it copies has none either, and is otherwise the
 *  emulator's. */
function reuseLineMaps(term) {
  const line = term?._core?.buffer?.lines?.get?.(0);
  const proto = line && Object.getPrototypeOf(line);
  if (!proto || typeof proto.copyFrom !== "function" || proto.copyFrom.reusesMaps) return;
  if (!(line._data instanceof Uint32Array) || typeof line._combined !== "object" || typeof line._extendedAttrs !== "object") {
    return;
  }
  const empty = (map) => {
    for (const _ in map) return false;
    return true;
  };
  const copyFrom = function (from) {
    if (this.length !== from.length) this._data = new Uint32Array(from._data);
    else this._data.set(from._data);
    this.length = from.length;
    if (!empty(this._combined) || !empty(from._combined)) {
      this._combined = {};
      for (const at in from._combined) this._combined[at] = from._combined[at];
    }
    if (!empty(this._extendedAttrs) || !empty(from._extendedAttrs)) {
      this._extendedAttrs = {};
      for (const at in from._extendedAttrs) this._extendedAttrs[at] = from._extendedAttrs[at];
    }
    this.isWrapped = from.isWrapped;
  };
  copyFrom.reusesMaps = true;
  proto.copyFrom = copyFrom;
}

/** While a flood lasts, the emulator's screen is drawn again at most this
 *  often: drawing a screen whose every line has changed costs the page's
 *  main thread as much as parsing what changed it, and a screen that
 *  changes faster than anyone reads it shows the flood as well at a few
 *  frames a second. Output the emulator keeps up with is drawn at once. */
const FLOOD_FRAME_MS = 250;
/** ... and this often while keys or clicks go elsewhere in the page (an
 *  editor beside the flood). The window paints the page in software: a
 *  frame that draws the flooded screen and the line typed beside it
 *  repaints most of the window in one piece (the box around both), text
 *  included, and holds the page's thread, and the keys behind it, about
 *  three times as long as one that paints the typed line alone. */
const FLOOD_FRAME_ELSEWHERE_MS = 1000;
/** ... but only once keys or clicks pause for KEY_PAUSE_MS (a typed key's
 *  echo then never waits for such a frame, which takes three times as long
 *  as the key's own), or once this much time has gone without one. */
const KEY_PAUSE_MS = 100;
const FLOOD_FRAME_TYPING_MS = 3000;

/** Holds back the emulator's redraws while `flooded()` says so, keeping the
 *  rows asked for, and asks for them every `every()` ms (FLOOD_FRAME_MS)
 *  and once the flood is over (`flush`), calling `alongside` with each
 *  drawing (what else of the screen is due: one frame paints both). The
 *  render service asks for redraws of rows (output, cursor, resize) through
 *  its `refreshRows`; its `handleSelectionChanged` redraws every row, and
 *  the emulator calls it after each frame in which its buffer scrolled,
 *  selection or none: under a flood, a whole screen drawn at every frame.
 *  Both are read from the instance. A drawing whose frame comes while
 *  `waitFor()` says so (a key typed elsewhere is to be shown in it) goes to
 *  a later frame, once keys pause for KEY_PAUSE_MS, and FLOOD_FRAME_TYPING_MS
 *  after the first it put off at the latest: the screen and the typed line
 *  in one frame repaint the box around both. Its render service draws rows
 *  in a frame through its `_renderRows`, also read from the instance.
 *  A drawing that comes due is handed to `soon()`, which returns true when
 *  it takes it and then calls the flush returned from a task of its own
 *  (the feeder's draw); else it is asked for at once. */
export function pacedRenders(
  term,
  flooded,
  every = () => FLOOD_FRAME_MS,
  alongside = () => {},
  waitFor = () => false,
  soon = () => false,
) {
  const service = term._core._renderService;
  if (!service || typeof service.refreshRows !== "function") return () => {};
  const refresh = service.refreshRows.bind(service);
  const select =
    typeof service.handleSelectionChanged === "function" ? service.handleSelectionChanged.bind(service) : null;
  let rows = null;
  let selection = null;
  let drawn = 0;
  let putOff = null;
  // `soon` took the drawing due: it calls flush.
  let asked = false;
  const due = () => {
    if (asked) return;
    if (soon()) asked = true;
    else flush();
  };
  const flush = () => {
    drawn = performance.now();
    asked = false;
    clearTimeout(putOff);
    putOff = null;
    if (selection) {
      // Draws every row: those asked for too.
      const given = selection;
      selection = null;
      rows = null;
      select(...given);
    }
    if (rows) {
      const [start, end, redrawOnly] = rows;
      rows = null;
      refresh(start, end, redrawOnly);
    }
    alongside();
  };
  service.refreshRows = (start, end, redrawOnly = false) => {
    if (!flooded()) return refresh(start, end, redrawOnly);
    rows = rows
      ? [Math.min(rows[0], start), Math.max(rows[1], end), rows[2] && redrawOnly]
      : [start, end, redrawOnly];
    if (performance.now() - drawn >= every()) due();
  };
  const render = typeof service._renderRows === "function" ? service._renderRows.bind(service) : null;
  // Since when a drawing has been put off (-1: none is).
  let putOffSince = -1;
  if (render) {
    service._renderRows = (start, end) => {
      const now = performance.now();
      if (!flooded() || !waitFor() || (putOffSince >= 0 && now - putOffSince >= FLOOD_FRAME_TYPING_MS)) {
        putOffSince = -1;
        return render(start, end);
      }
      rows = rows ? [Math.min(rows[0], start), Math.max(rows[1], end), false] : [start, end, false];
      if (putOffSince < 0) putOffSince = now;
      clearTimeout(putOff);
      putOff = setTimeout(flush, KEY_PAUSE_MS);
    };
  }
  if (select) {
    service.handleSelectionChanged = (...given) => {
      if (!flooded() && !selection) return select(...given);
      selection = given;
      if (performance.now() - drawn >= every()) due();
    };
  }
  // A drawing put off goes with the emulator.
  flush.cancel = () => clearTimeout(putOff);
  return flush;
}

/** While `flooded()` says so, brings the emulator's scroll bar up to date
 *  with its screen, every `every()` ms (FLOOD_FRAME_MS), instead of at
 *  every line the output scrolls: on one-letter lines that costs as much as
 *  parsing them, and each change lays out and paints the page again. The
 *  viewport's `_sync`, read from the instance, is what each scroll of the
 *  buffer calls. Returns what brings it up to date at once (the flood is
 *  over, or its screen is drawn). */
export function pacedScrollBar(term, flooded, every = () => FLOOD_FRAME_MS) {
  const viewport = term._core._viewport;
  if (!viewport || typeof viewport._sync !== "function") return () => {};
  const sync = viewport._sync.bind(viewport);
  let timer = null;
  // A sync is due, and the line it was asked for (none: the buffer's own).
  // Kept as two plain values: a flood asks for one at every line it scrolls,
  // and an array a call would leave as garbage by the hundred thousand a
  // second.
  let due = false;
  let line;
  const flush = () => {
    clearTimeout(timer);
    timer = null;
    if (!due) return;
    due = false;
    const at = line;
    line = undefined;
    sync(at);
  };
  viewport._sync = (at) => {
    if (!flooded() && !due) return sync(at);
    due = true;
    line = at;
    if (!timer) timer = setTimeout(flush, every());
  };
  return flush;
}

/** Rows the emulator may gain (a larger window) between telling the core
 *  what it keeps and parsing what the core sent after that. */
const KEEP_MARGIN = 500;

/** The lines of plain output (printable ASCII, carriage returns, line
 *  feeds and colours) that must follow any the core leaves out, when the emulator is
 *  plain: its parser between sequences and characters, on its normal
 *  screen, whose scroll region is the whole screen; else 0. The core, which
 *  a local terminal's program may write faster than the page parses, then
 *  holds only the last lines of plain output the page is behind on
 *  (src/pty/held_output.hpp): the lines before them scroll out of the
 *  scrollback once these are parsed, and never show. Read from the
 *  emulator's instance: anything not found there is not plain. */
export function plainKeep(term) {
  const core = term?._core;
  const input = core?._inputHandler;
  const parser = input?._parser;
  if (!parser || parser.currentState !== 0 || parser._parseStack?.state !== 0) return 0;
  if (!input._utf8Decoder?.interim || input._utf8Decoder.interim[0] !== 0) return 0;
  if (input._stringDecoder?._interim !== 0) return 0;
  const buffer = core.buffer;
  if (!buffer || buffer !== core.buffers?.normal) return 0;
  if (buffer.scrollTop !== 0 || buffer.scrollBottom !== term.rows - 1) return 0;
  if (core._writeBuffer?._pendingData) return 0;
  return term.options.scrollback + 2 * term.rows + KEEP_MARGIN;
}

/** Longer SGR sequences are not carried (src/pty/held_output.cpp). */
const SGR_MOST = 128;
/** Carried sequences beyond this size are not gathered: nothing is skipped
 *  rather. */
const CARRIED_MOST = 4096;

/** When the bytes of `pieces` are plain output (printable ASCII, carriage
 *  returns, line feeds and whole SGR sequences), their SGR sequences from
 *  the last that resets every attribute first (none, or a first parameter
 *  of zeros): the state they leave, which the output after them needs;
 *  else null. Read byte by byte, without copying them: a flood's page
 *  reads hundreds of KiB of them at a time. */
function plainCarried(pieces) {
  // 0: between sequences; 1: after ESC; 2: within "ESC [".
  let state = 0;
  let params = "";
  let carried = "";
  let tooLong = false;
  for (const bytes of pieces) {
    for (let i = 0; i < bytes.length; i++) {
      const c = bytes[i];
      if (state === 0) {
        if ((c >= 0x20 && c < 0x7f) || c === 0x0d || c === 0x0a) continue;
        if (c !== 0x1b) return null;
        state = 1;
      } else if (state === 1) {
        if (c !== 0x5b) return null;
        state = 2;
        params = "";
      } else if ((c >= 0x30 && c <= 0x39) || c === 0x3a || c === 0x3b) {
        if (params.length >= SGR_MOST) return null;
        params += String.fromCharCode(c);
      } else {
        if (c !== 0x6d) return null;
        const sgr = `\x1b[${params}m`;
        if (/^0*(;|$)/.test(params)) {
          carried = sgr;
          tooLong = false;
        } else if (!tooLong) {
          carried += sgr;
          tooLong = carried.length > CARRIED_MOST;
        }
        state = 0;
      }
    }
  }
  return state === 0 && !tooLong ? carried : null;
}

/** While `flooded()` says so, the emulator's hidden input field (where the
 *  input method puts its window) follows the cursor only when the screen is
 *  drawn (`flush`), rather than at each piece of output: each move of it
 *  lays out and repaints the page, most of the window when an editor
 *  beside it changes in the same frame. `_syncTextArea` is read from the
 *  instance. */
export function pacedTextArea(term, flooded) {
  const core = term._core;
  if (typeof core._syncTextArea !== "function") return () => {};
  const sync = core._syncTextArea.bind(core);
  let due = false;
  core._syncTextArea = () => {
    if (flooded()) {
      due = true;
      return;
    }
    due = false;
    sync();
  };
  return () => {
    if (!due) return;
    due = false;
    sync();
  };
}

/** Input longer than this goes to the core in pieces of this size. */
const WRITE_PIECE = 65536;

/** A text cut into pieces of at most WRITE_PIECE code units, never inside a
 *  surrogate pair. */
export function pieces(text) {
  if (text.length <= WRITE_PIECE) return [text];
  const out = [];
  for (let at = 0; at < text.length; ) {
    let end = Math.min(at + WRITE_PIECE, text.length);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

/** keyCode of the keydowns that the input method took. */
const IM_KEY = 229;
/** Shift, Control, Alt and Caps Lock: keys that leave a composition open. */
const COMPOSING_KEYS = new Set([16, 17, 18, 20]);

/** Takes the text of compositions (dead keys, the input method's commits)
 *  away from the emulator's helper and gives it to the emulator as typed
 *  input, once and in order.
 *  WebKitGTK hands a commit to the page as a keydown of keyCode 229, then,
 *  a task later, the text ("insertFromComposition") and a compositionend
 *  that holds it, with no compositionstart where nothing was shown before
 *  (a dead key, GTK's own Ctrl+Shift+U entry). The emulator's helper reads
 *  what its hidden field gained after the keydown, and again what lies there
 *  past the start of the composition it last saw begin: the same text twice,
 *  or at an offset that splits a surrogate pair. Here it only shows the text
 *  being composed; what is sent is each compositionend's text. A key that the
 *  input method lets through while a composition is shown (Return) sends the
 *  text shown first, and the compositionend that follows sends only what it
 *  adds to it. Answers the filter of the emulator's key events: false for
 *  those it must leave. */
export function ownCompositions(term) {
  const helper = term._core?._compositionHelper;
  const field = term.textarea;
  if (!helper || typeof helper._finalizeComposition !== "function" || !field) return () => true;
  // The helper's end of a composition: its view hides, nothing is sent.
  helper._finalizeComposition = () => {
    helper._compositionView?.classList.remove("active");
    helper._isComposing = false;
    helper._isSendingComposition = false;
  };
  // The composition under way: the text shown, and what of it was sent.
  let open = null;
  field.addEventListener("compositionstart", () => {
    open = { shown: "", sent: null };
  });
  field.addEventListener("compositionupdate", (e) => {
    if (open) open.shown = e.data ?? "";
  });
  field.addEventListener("compositionend", (e) => {
    let text = e.data ?? "";
    const sent = open?.sent ?? null;
    open = null;
    if (sent !== null) text = text.startsWith(sent) ? text.slice(sent.length) : "";
    if (text) term.input(text);
  });
  return (e) => {
    if (e.type !== "keydown") return true;
    if (e.keyCode === IM_KEY) return false;
    if (open && open.sent === null && !COMPOSING_KEYS.has(e.keyCode)) {
      open.sent = open.shown;
      if (open.shown) term.input(open.shown);
    }
    return true;
  };
}

let emulator = null;
/** The emulator's classes, loaded once. Not before the page's start-up has
 *  ended: the first workspace's terminal would otherwise read and compile
 *  the page's largest module while the first screen waits for its answers. */
function loadEmulator() {
  emulator ??= startedUp
    .then(() => Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit"), import("@xterm/addon-unicode11")]))
    .then(([x, f, u]) => ({ Terminal: x.Terminal, FitAddon: f.FitAddon, Unicode11Addon: u.Unicode11Addon }));
  return emulator;
}

export class TerminalTab extends TabBase {
  /** spec: {cwd, program, args, command, ssh: {conn, dir}, title, remote,
   *  failure: a text shown instead of starting}. */
  constructor(spec) {
    super(!!spec.remote);
    this.kind = "terminal";
    this.spec = spec;
    this.io = spec.ssh ? remoteIo : localIo;
    this.term = null;
    this.fit = null;
    this.termId = null;
    this.started = false;
    this.starting = null;
    this.disposed = false;
    this.fitTimer = null;
    // Output bytes handed to the emulator and not yet parsed; parsed bytes
    // not yet told to the core.
    this.pending = 0;
    this.parsedUntold = 0;
    // Output bytes skipped unparsed (skipScrolled), and those not yet told
    // to the core: they are told with the output parsed after them, half
    // as much again as each acknowledgement of it, and whole once nothing
    // is left to parse. Told at once, they would open the core's whole room
    // to output it sends as it reads, which the page would mostly skip
    // again: what a flood sends the page stays at one and a half times what
    // it parses (every event is copied several times on its way, and a
    // flood's garbage grows the web process).
    this.skipped = 0;
    this.skippedUntold = 0;
    // What waits to be handed to the emulator: [text or bytes, output bytes
    // it holds].
    this.feedQueue = [];
    // A slice ended with output of this tab left, and the emulator has not
    // been idle for FLOOD_FRAME_MS since.
    this.flooded = false;
    this.floodAt = -Infinity;
    this.calmTimer = null;
    this.flushRenders = () => {};
    this.flushScrollBar = () => {};
    // The filter of key events that keeps compositions from the emulator
    // (ownCompositions).
    this.composed = () => true;
    // Writes reach the core one after the other, in the order they were made.
    this.writes = Promise.resolve();
    this.content.classList.add("term");
    this.setTitle(spec.title);
    if (typeof ResizeObserver !== "undefined") {
      this.observer = new ResizeObserver(() => this.scheduleFit());
      this.observer.observe(this.content);
    }
  }

  get cwd() {
    return this.spec.remote ? null : this.spec.cwd ?? null;
  }

  shown() {
    if (!this.started) {
      this.started = true;
      // Settles once the terminal has its id or has failed to start.
      this.starting = this.start().catch((e) => showStatus(tr("Terminal impossible : {}", errorText(e)), true));
    } else {
      this.refit();
    }
    this.takeFocus();
  }

  takeFocus() {
    this.term?.focus();
  }

  hasFocus() {
    return this.content.contains(document.activeElement);
  }

  resized() {
    this.scheduleFit();
  }

  status() {
    return { where: { remote: !!this.spec.remote, text: this.spec.title }, lang: tr("Terminal"), enc: "", pos: "" };
  }

  canPrint() {
    return true;
  }

  async start() {
    const { Terminal, FitAddon, Unicode11Addon } = await loadEmulator();
    if (this.disposed) return;
    // What screen readers say of the emulator, in the page's language.
    Terminal.strings.promptLabel = tr("Entrée du terminal");
    Terminal.strings.tooMuchOutput = tr("Trop de sortie à annoncer : parcourez les lignes une à une pour la lire");
    // The width tables of Unicode 11 are reached through the emulator's
    // proposed interface.
    const term = new Terminal({ ...TERM_OPTIONS, allowProposedApi: true });
    boundCounts(term);
    reuseLineMaps(term);
    const fit = new FitAddon();
    term.loadAddon(fit);
    // Characters as wide as the C library's wcwidth counts them (emoji take
    // two columns): programs place the cursor by that count.
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = "11";
    term.attachCustomKeyEventHandler((e) => this.key(e));
    // Every paste (menu, keys, context menu) goes to the terminal alone: the
    // emulator's own handler would also let the text into its hidden input
    // field, which a paste of a megabyte holds up for seconds.
    this.content.addEventListener(
      "paste",
      (e) => {
        e.preventDefault();
        e.stopPropagation();
        const text = e.clipboardData?.getData("text/plain") ?? "";
        if (text) this.term?.paste(text);
      },
      true,
    );
    term.open(this.content);
    this.composed = ownCompositions(term);
    watchInput();
    // Nothing is drawn while the page is hidden: what changed is drawn once
    // it shows again.
    const held = () => this.flooded || document.hidden;
    // While the user works elsewhere, a flood's screen is drawn less often.
    const every = () => {
      if (!inUseElsewhere(this.content)) return FLOOD_FRAME_MS;
      return performance.now() - inputAt < KEY_PAUSE_MS ? FLOOD_FRAME_TYPING_MS : FLOOD_FRAME_ELSEWHERE_MS;
    };
    this.flushScrollBar = pacedScrollBar(term, held, every);
    const flushTextArea = pacedTextArea(term, held);
    this.flushRenders = pacedRenders(
      term,
      held,
      every,
      () => {
        this.flushScrollBar();
        flushTextArea();
      },
      () => feeder.inputFrame !== 0 && inUseElsewhere(this.content),
      () => feeder.draw(this),
    );
    this.onVisible = () => {
      if (document.hidden || this.flooded) return;
      this.flushRenders();
      this.flushScrollBar();
    };
    document.addEventListener("visibilitychange", this.onVisible);
    this.term = term;
    this.fit = fit;
    this.refit();
    if (this.hasFocus() || this.host?.active === this) term.focus();

    const spec = this.spec;
    const { cols, rows } = term;
    let id;
    try {
      if (spec.failure) throw spec.failure;
      id = spec.ssh
        ? await invoke("ssh_term_open", { conn: spec.ssh.conn, cols, rows, dir: spec.ssh.dir || null })
        : await invoke("pty_spawn", {
            cols,
            rows,
            cwd: spec.cwd ?? null,
            program: spec.program ?? null,
            args: spec.args ?? null,
          });
    } catch (e) {
      if (this.disposed) return;
      const text = tr("Terminal impossible : {}", errorText(e));
      term.write(`\r\n\x1b[31m${text}\x1b[0m\r\n`);
      showStatus(text, true);
      return;
    }
    if (this.disposed) {
      this.io.release(id);
      this.io.close(id).catch(() => {});
      return;
    }
    this.termId = id;
    const { chunks, ended } = this.io.claim(id, this);
    for (const bytes of chunks) this.output(bytes);
    if (ended) this.ended();
    term.onData((data) => this.send(data));
    const resize = (c, r) => this.io.resize(id, c, r).catch(() => {});
    term.onResize((size) => resize(size.cols, size.rows));
    // A fit while the core was starting the terminal.
    if (term.cols !== cols || term.rows !== rows) resize(term.cols, term.rows);
    if (spec.command) this.send(`${spec.command}\r`);
  }

  /** Sends input after every earlier input has been answered; a large
   *  paste goes in pieces, each written once the one before is answered. */
  send(data) {
    if (this.termId === null) return;
    const id = this.termId;
    for (const piece of pieces(data)) {
      this.writes = this.writes.then(() => this.io.write(id, piece)).catch(() => {});
    }
  }

  /** Keys of compositions are the input method's (ownCompositions);
   *  Shift+Enter (without Ctrl, Alt or Meta) sends ESC CR; Ctrl+Shift+V and
   *  Shift+Insert paste, Ctrl+Shift+C copies the selection; other keys go to
   *  the emulator. */
  key(e) {
    if (!this.composed(e)) return false;
    const only = (ctrl, shift) => e.ctrlKey === ctrl && e.shiftKey === shift && !e.altKey && !e.metaKey;
    const letter = (e.key ?? "").toLowerCase();
    let act = null;
    if (e.key === "Enter" && only(false, true)) act = () => this.send("\x1b\r");
    else if ((only(true, true) && letter === "v") || (only(false, true) && e.key === "Insert")) act = () => this.pasteClipboard();
    else if (only(true, true) && letter === "c") act = () => this.copySelection();
    if (!act) return true;
    if (e.type === "keydown") {
      e.preventDefault();
      act();
    }
    return false;
  }

  /** Pastes the clipboard into the terminal as the emulator pastes (line
   *  ends as carriage returns, bracketed when the program asked for it). */
  pasteClipboard() {
    if (!this.term) return;
    this.term.focus();
    let done = false;
    try {
      // The window lets the page paste: the emulator gets a paste event.
      done = document.execCommand("paste");
    } catch {
      done = false;
    }
    if (done) return;
    navigator.clipboard
      ?.readText()
      .then((text) => {
        if (text) this.term?.paste(text);
      })
      .catch(() => {});
  }

  /** Copies the emulator's selection to the clipboard. */
  copySelection() {
    const text = this.term?.getSelection() ?? "";
    if (!text) return;
    const put = (e) => {
      e.clipboardData.setData("text/plain", text);
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    document.addEventListener("copy", put, true);
    let done = false;
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    } finally {
      document.removeEventListener("copy", put, true);
    }
    if (!done) navigator.clipboard?.writeText(text).catch(() => {});
  }

  /** Output of the terminal: handed to the emulator, and acknowledged to
   *  the core once parsed. */
  output(bytes, skip = false) {
    if (skip) this.skipScrolled();
    for (let at = 0; at < bytes.length; at += FEED_PIECE) {
      const piece = bytes.subarray(at, at + FEED_PIECE);
      this.show(piece, piece.length);
    }
  }

  /** Hands `data` to the emulator after what came before it; `counted`
   *  bytes of it are the terminal's output. */
  show(data, counted) {
    if (!this.term) return;
    this.pending += counted;
    this.feedQueue.push([data, counted]);
    feeder.want(this);
  }

  /** Parses the next piece (`emulate`, rather than through the emulator's
   *  own queue, which would add two timer hops to each piece); answers its
   *  length (at least 1), or 0 when nothing is left. */
  feedPiece() {
    const next = this.term ? this.feedQueue.shift() : undefined;
    if (!next) {
      this.tellSkipped();
      this.calmLater();
      return 0;
    }
    const [data, counted] = next;
    this.emulate(data);
    if (counted) this.parsed(counted);
    return Math.max(1, data.length);
  }

  /** The core left out plain output its emulator would have scrolled out
   *  (src/pty/held_output.hpp) right before the output that comes now,
   *  which starts with a carriage return that the emulator's scrollback and
   *  twice its rows of line feeds follow; and every byte it sent since the
   *  page last told it that the emulator was plain is plain. So the output
   *  still waiting for the emulator scrolls out as well once the rest is
   *  parsed, if the emulator is plain now: it is skipped (acknowledged
   *  unparsed, see `skippedUntold`), its SGR sequences (from the last that
   *  resets them all) parsed in its place.
   *  A local flood's page then parses what follows each of the core's
   *  pauses rather than the whole of what it had sent. Whatever is not
   *  plain, or not the core's output, stays. */
  skipScrolled() {
    const queue = this.feedQueue;
    if (!this.term || queue.length === 0 || plainKeep(this.term) === 0) return;
    let size = 0;
    for (const [data, counted] of queue) {
      if (typeof data === "string" || counted !== data.length) return;
      size += counted;
    }
    const carried = plainCarried(queue.map(([data]) => data));
    if (carried === null) return;
    queue.length = 0;
    this.pending -= size;
    this.skipped += size;
    this.skippedUntold += size;
    if (carried) queue.push([carried, 0]);
    // A flood, though the page keeps up with what it parses of it.
    this.floodOn();
  }

  /** A slice ended with output of this tab left: its screen is drawn at a
   *  few frames a second until it calms down. */
  floodOn() {
    this.flooded = true;
    this.floodAt = performance.now();
  }

  /** Ends the flood once the emulator has had nothing to parse, and no
   *  slice has run out of time nor output been skipped, for FLOOD_FRAME_MS:
   *  what it held back is drawn. */
  calmLater() {
    if (!this.flooded || this.calmTimer) return;
    this.calmTimer = setTimeout(() => {
      this.calmTimer = null;
      // Output waits, or the flood went on meanwhile (a slice ran out of
      // time, or waiting output was skipped).
      if (this.feedQueue.length > 0 || !this.flooded || performance.now() - this.floodAt < FLOOD_FRAME_MS) {
        return this.calmLater();
      }
      this.flooded = false;
      if (document.hidden) return;
      this.flushRenders();
      this.flushScrollBar();
    }, FLOOD_FRAME_MS);
  }

  /** Parses `data` now, after whatever the emulator still queued (its
   *  write buffer's synchronous entry, read from the instance; no handler of
   *  this emulator waits on a promise). */
  emulate(data) {
    this.term._core._writeBuffer.writeSync(data);
  }

  parsed(n) {
    this.pending -= n;
    this.parsedUntold += n;
    if (this.parsedUntold < ACK_STEP || this.termId === null) return;
    const skipped = Math.min(this.skippedUntold, this.parsedUntold >> 1);
    this.skippedUntold -= skipped;
    this.io.ack(this.termId, this.parsedUntold + skipped, this.term);
    this.parsedUntold = 0;
  }

  /** Nothing is left to parse: the output skipped is told whole. */
  tellSkipped() {
    if (this.skippedUntold === 0 || this.termId === null) return;
    this.io.ack(this.termId, this.parsedUntold + this.skippedUntold, this.term);
    this.parsedUntold = 0;
    this.skippedUntold = 0;
  }

  ended() {
    this.header.classList.add("ended");
    // Ctrl with a letter typed here then goes to the menu's shortcuts
    // (window_world.js): no program reads it.
    this.content.classList.add("ended");
    this.show(`\r\n[\x1b[2m${tr("processus terminé")}\x1b[0m]\r\n`, 0);
  }

  scheduleFit() {
    clearTimeout(this.fitTimer);
    this.fitTimer = setTimeout(() => {
      this.fitTimer = null;
      this.refit();
    }, FIT_DELAY_MS);
  }

  /** Fits the emulator to the content; nothing while it is unopened or hidden. */
  refit() {
    if (!this.term || !this.fit) return;
    if (this.content.clientWidth <= 0 || this.content.clientHeight <= 0) return;
    try {
      this.fit.fit();
    } catch {
      // A content without a measurable font keeps its size.
    }
  }

  /** The emulator's text: lines without their trailing blanks, blank lines
   *  at the end dropped. */
  text() {
    if (!this.term) return "";
    const buffer = this.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push((buffer.getLine(i)?.translateToString(true) ?? "").trimEnd());
    while (lines.length && lines[lines.length - 1] === "") lines.pop();
    return lines.join("\n");
  }

  async print() {
    // The print forms live with the editor's languages, loaded on first use.
    const { printText } = await import("../editor/languages.js");
    await api.printOpen(this.spec.title, printText(this.text(), this.spec.title));
  }

  async busy() {
    if (this.termId === null) return null;
    return this.io.busy(this.termId);
  }

  async confirmClose() {
    const name = await this.busy();
    if (!name) return true;
    this.host?.activate(this);
    return confirmDialog(tr("« {} » tourne encore dans ce terminal : le fermer l'arrêtera.", name), tr("Fermer et arrêter"), true);
  }

  dispose() {
    this.disposed = true;
    clearTimeout(this.fitTimer);
    this.observer?.disconnect();
    if (this.termId !== null) {
      const id = this.termId;
      this.io.release(id, this.header.classList.contains("ended"));
      this.writes.then(() => this.io.close(id)).catch(() => {});
    }
    // A slice still to come finds no emulator, and nothing held to draw.
    this.flooded = false;
    clearTimeout(this.calmTimer);
    if (this.onVisible) document.removeEventListener("visibilitychange", this.onVisible);
    if (this.term) this.flushScrollBar();
    this.flushRenders?.cancel?.();
    feeder.drawing.delete(this);
    this.feedQueue = [];
    this.term?.dispose();
    this.term = null;
  }
}

// ---------------------------------------------------------------- the four kinds

/** A local shell started in `folder` (or the core's default folder), typing
 *  `command` once it has started. */
export function localTerminal(folder, command) {
  const title = `${firstWord(command) || "zsh"}${SEP}${folder ? folderName(folder) : "~"}`;
  return new TerminalTab({ cwd: folder || null, command: command || undefined, title, remote: false });
}

/** A terminal on the SSH connection of an SFTP client, in a remote folder. */
export function sshTerminal(client, conn, dir) {
  return new TerminalTab({ cwd: null, ssh: { conn, dir: dir || "" }, title: `ssh${SEP}${client.name}`, remote: true });
}

/** A local terminal running the system's ssh program to a client. */
export function systemSshTerminal(client, dir) {
  const { args, error } = systemSshArgs(client, dir);
  return new TerminalTab({
    cwd: null,
    program: "ssh",
    args,
    failure: error,
    title: `ssh${SEP}${client.name}`,
    remote: true,
  });
}

/** A local terminal running an assistant with its session {cwd, args}. */
export function assistantTerminal(agent, client, session) {
  const command = [agent.command, ...(session.args ?? []).map(shQuote)].join(" ");
  return new TerminalTab({
    cwd: session.cwd ?? null,
    command,
    title: `${firstWord(agent.command)}${SEP}${client.name}`,
    remote: true,
  });
}
