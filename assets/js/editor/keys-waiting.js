// On a machine whose processors are all busy, keys can come faster than the
// page takes them: the window hands the page each next key only once the
// page has taken the last, and WebKit gives most keys a frame of their own,
// the editor's measure of its lines among its work (where the caret, the
// gutters and the viewport stand). Keys that fell behind then stay behind
// until the typing pauses.
//
// So while keys wait, an editor's measure waits too, for MAX_WAITED frames
// at most, and runs once after them: each key's text is in the DOM at once
// and the frames paint it, the DOM selection (which an input method reads)
// is put where the editor's is by the key's own update, and only the drawn
// caret, the gutters and the viewport follow a few frames later. A measure
// asked for with arguments (a read of the layout that needs it now) never
// waits.
//
// A key waited when the page took it later than the window got it: its
// event's time stamp is when the window got it, on a clock whose offset to
// the page's is taken as the least gap seen (kept up to date should that
// clock jump).

const WAITED_MS = 40;
// Keys come in a row while each comes less than this after the last.
const KEY_GAP_MS = 40;
const MAX_WAITED = 6;
// A gap this much over the least seen is a new clock, not a wait.
const RECLOCK_MS = 5000;

let offset = Infinity;
let waited = 0;
let keyAt = -Infinity;

function keyTaken(e) {
  const now = performance.now();
  keyAt = now;
  const stamp = e.timeStamp;
  if (!Number.isFinite(stamp) || stamp <= 0) {
    waited = 0;
    return;
  }
  const gap = now - stamp;
  if (gap < offset || gap - offset > RECLOCK_MS) offset = gap;
  waited = gap - offset;
}

/** Whether keys are coming in a row and the last of them waited for the page. */
export function keysWaiting() {
  return waited > WAITED_MS && performance.now() - keyAt < KEY_GAP_MS;
}

const wrapped = new WeakSet();
// The frames each view's measure has waited in a row.
const framesWaited = new WeakMap();

/** Installs the above on the view class of `view` (shared by every editor);
 *  left alone if that class is not as expected. */
export function measureAfterWaitingKeys(view) {
  const proto = Object.getPrototypeOf(view);
  if (!proto || wrapped.has(proto)) return;
  const measure = proto.measure;
  if (typeof measure !== "function" || typeof proto.requestMeasure !== "function" ||
      typeof view.measureScheduled !== "number") {
    return;
  }
  wrapped.add(proto);
  window.addEventListener("keydown", keyTaken, true);
  proto.measure = function (...args) {
    const frames = framesWaited.get(this) ?? 0;
    if (args.length === 0 && !this.destroyed && frames < MAX_WAITED && keysWaiting()) {
      framesWaited.set(this, frames + 1);
      // The next frame asks again (the view's own way of putting a measure
      // off: no frame is asked for while this one holds a number).
      this.measureScheduled = -1;
      this.requestMeasure();
      return;
    }
    framesWaited.delete(this);
    return measure.apply(this, args);
  };
}
