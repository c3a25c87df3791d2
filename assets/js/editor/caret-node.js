// The window paints the page in software, and WebKit repaints all of it when
// the node that holds the caret is taken out of an editable element: the box
// around what changed becomes the whole window, a frame three times as long
// as that of a key that adds to the caret's text. The editor takes the
// caret's node out whenever it draws the caret's line anew rather than adding
// to its text: the first character typed on an empty line, or one that
// changes how the line is highlighted.
//
// So, around such a redraw (a change within the caret's line alone), the DOM
// caret waits at the end of a neighbouring line, which the redraw keeps, and
// is put back where the editor's selection says at once, in the same task:
// what the page shows and what an input method reads of the selection never
// see it elsewhere. Nothing is done while text is being composed, with a
// selection that is not a caret, or when the view's inner shape is not the
// one expected (read from the view: its document view's `updateInner`, which
// makes the redraw, and `updateSelection`, which puts the DOM selection where
// the editor's is).

const wrapped = new WeakSet();

/** The line element that holds the DOM position (node, offset) in `content`. */
function lineOf(node, content) {
  let el = node && node.nodeType === 1 ? node : node?.parentNode;
  while (el && el.parentNode !== content) el = el.parentNode;
  return el && el.classList?.contains("cm-line") ? el : null;
}

function neighbour(line) {
  for (const other of [line.previousElementSibling, line.nextElementSibling]) {
    if (other?.classList.contains("cm-line")) return other;
  }
  return null;
}

/** Where the caret waits while `changes` are drawn, or null to leave it. */
function waitingPlace(view, changes, composition) {
  if (composition || !changes.length || !view.hasFocus) return null;
  if (view.compositionStarted || !(view.inputState?.composing < 0)) return null;
  const sel = view.root.getSelection ? view.root.getSelection() : document.getSelection();
  if (!sel || !sel.isCollapsed || !sel.focusNode || !view.contentDOM.contains(sel.focusNode)) return null;
  const main = view.state.selection.main;
  if (!main.empty) return null;
  const line = view.state.doc.lineAt(main.head);
  if (!changes.every((c) => c.fromB >= line.from && c.toB <= line.to)) return null;
  const el = lineOf(sel.focusNode, view.contentDOM);
  const other = el && neighbour(el);
  return other ? { sel, node: other, offset: other.childNodes.length } : null;
}

/** Installs the above on the document view class of `view` (shared by every
 *  editor); left alone if that class is not as expected. */
export function keepCaretNode(view) {
  const proto = view.docView && Object.getPrototypeOf(view.docView);
  if (!proto || wrapped.has(proto)) return;
  const redraw = proto.updateInner;
  if (typeof redraw !== "function" || typeof proto.updateSelection !== "function") return;
  wrapped.add(proto);
  proto.updateInner = function (changes, composition, ...rest) {
    const place = this.view ? waitingPlace(this.view, changes, composition) : null;
    if (!place) return redraw.call(this, changes, composition, ...rest);
    place.sel.collapse(place.node, place.offset);
    try {
      return redraw.call(this, changes, composition, ...rest);
    } finally {
      // Back where the editor's selection is, on the lines just drawn, before
      // anything else runs: the view's own restore comes later, after the
      // writes of its measure cycle.
      this.updateSelection(true);
    }
  };
}
