// Window program, the bridge's isolated world in the app's top-level page:
// the only place that reaches the host's message handler. Scripts of the page
// send their requests as "tarnel-request" events on the document, whose
// detail is the request's JSON text: an event is dispatched at once, so a
// request leaves for the host while the page goes on (a message port would
// deliver it only once the page's next frame is drawn). Answers come back
// the same way, as "tarnel-answer" events (the core's events come through
// the web process's part of the window, web_extension.cpp). Scripts of
// sub-frames reach neither the handler nor the page's document.
(() => {
  const handler = window.webkit.messageHandlers.tarnel;
  // Answers go to the main world as "tarnel-answer" events on the
  // document, each dispatched at once: through a message port, each
  // would wait for the web process's next frame, which a page busy drawing
  // (a terminal's flood) makes tens of milliseconds late. The engine hands
  // the main world its own copy of the detail.
  const hand = (msg) => document.dispatchEvent(new CustomEvent('tarnel-answer', { detail: msg }));
  const call = (text) => handler.postMessage(text);
  // The UTF-8 bytes of a long text waiting under `name`, piece after piece
  // until its size, the next piece asked for while one is handed over.
  const textPieces = async function* (id, name, size) {
    if (typeof name !== 'string') throw new Error('adresses des textes invalides');
    const ask = () => call(JSON.stringify({ id, kind: 'invoke', name: 'shell:text_part', args: { name } }));
    let next = ask();
    for (let got = 0; got < size;) {
      const r = await next;
      if (!r || !r.ok) throw new Error(r ? String(r.error) : 'morceau de texte refusé');
      const bytes = new TextEncoder().encode(r.value.text);
      if (bytes.byteLength === 0) return;
      got += bytes.byteLength;
      if (got < size) next = ask();
      yield bytes;
    }
  };
  // A long listing in runs: the reply's first run, then the others taken
  // one by one (the next asked for while one is handed over), each handed
  // to the page as the JSON text of its part; the last as the answer's.
  // `into` ({head, key}): the list is the member `key` of the object
  // `head`, both JSON texts, handed over with the first run.
  const pullRuns = async (id, first, name, into) => {
    const ask = () => call(JSON.stringify({ id, kind: 'invoke', name: 'shell:listing_part', args: { name } }));
    let next = ask();
    hand(into ? { id, ok: true, partJson: first, headJson: into.head, keyJson: into.key }
      : { id, ok: true, partJson: first });
    try {
      for (;;) {
        const r = await next;
        if (!r || !r.ok || !r.value || typeof r.value.json !== 'string') {
          throw new Error(r && !r.ok ? String(r.error) : 'morceau de liste refusé');
        }
        if (r.value.last) {
          hand({ id, ok: true, json: r.value.json });
          return;
        }
        next = ask();
        hand({ id, ok: true, partJson: r.value.json });
      }
    } catch (err) {
      hand({ id, ok: false, error: 'Réponse illisible : ' + String(err && err.message ? err.message : err) });
    }
  };
  document.addEventListener('tarnel-request', (e) => {
    if (typeof e.detail !== 'string') return;
    // The page writes the id first; the host reads the whole text itself
    // (a write's content is read once, there) and answers a faulty one by
    // its id, or drops it.
    const lead = /^\{"id":(\d{1,15})[,}]/.exec(e.detail);
    const id = lead ? Number(lead[1]) : undefined;
    call(e.detail).then(async (r) => {
      // No envelope: the host dropped the message, which had no id to be
      // answered under.
      if (r === undefined || r === null) return;
      if (r.ok && Array.isArray(r.fetch)) {
        // Long texts of the value wait in the program, each taken in
        // pieces (pull_texts.js, evaluated in this world before this script).
        pullTexts({ ...r, id }, hand,
                  (name, size) => textPieces(id, name, size));
      } else if (r.ok && typeof r.fetch === 'string') {
        // Raw bytes wait on the app scheme for one fetch.
        const bytes = await (await fetch(r.fetch)).arrayBuffer();
        hand({ id, ok: true, bytes });
      } else if (r.ok && typeof r.json === 'string' && typeof r.more === 'string') {
        pullRuns(id, r.json, r.more, typeof r.head === 'string' && typeof r.key === 'string' ? { head: r.head, key: r.key } : null);
      } else if (r.ok && typeof r.json === 'string') {
        hand({ id, ok: true, json: r.json });
      } else if (r.ok) {
        hand({ id, ok: true, value: r.value });
      } else {
        hand({ id, ok: false, error: String(r.error) });
      }
    }, (err) => {
      hand({ id, ok: false, error: String(err && err.message ? err.message : err) });
    });
  });
  // The link rule (link_rule.js, evaluated in this world before this script).
  window.addEventListener('click', (e) => {
    const url = window.__tarnelLinkTarget(e);
    if (url) {
      e.preventDefault();
      // An id, as every request has: the host drops a request without one.
      call(JSON.stringify({ id: 0, kind: 'invoke', name: 'shell:open_url', args: { url } })).catch(() => {});
    }
  });
  // Each button release the page sees, told to the window, which holds back
  // the keys pressed after a click until the page has had the click.
  const pointer = (args) => call(JSON.stringify({ id: 0, kind: 'invoke', name: 'shell:pointer_seen', args })).catch(() => {});
  window.addEventListener('mouseup', (e) => { if (e.isTrusted) pointer({}); }, true);
  // Frames tell of their own releases from a world of theirs
  // (frame_pointer.js), which cannot run where the frame may run no script
  // (the Markdown and SVG previews): nothing there sees a release, so the
  // window is told where such a frame lies while the pointer is over it
  // ({silent: [x, y, width, height]}, null once it has left), and keys
  // typed after a release there do not wait for it.
  const scriptless = (el) => (el.localName === 'iframe' || el.localName === 'frame') &&
    el.hasAttribute('sandbox') && !/(^|\s)allow-scripts(\s|$)/i.test(el.getAttribute('sandbox'));
  let silent = false;
  document.addEventListener('mouseover', (e) => {
    if (!e.isTrusted) return;
    const el = e.target;
    if (scriptless(el)) {
      const r = el.getBoundingClientRect();
      silent = true;
      pointer({ silent: [r.left + el.clientLeft, r.top + el.clientTop, el.clientWidth, el.clientHeight] });
    } else if (silent) {
      silent = false;
      pointer({ silent: null });
    }
  }, true);
  pointer({ start: true });
  // Where the keyboard is: while it is in a terminal whose program still
  // runs, the window hands Ctrl with a letter (Ctrl+W, Ctrl+P, ...), Ctrl+\
  // and Ctrl+[ to that program rather than to the menu's shortcuts; once the
  // program has ended (its tab's content is marked "ended"), nothing there
  // reads them. Focus events tell of most moves, but the engine fires none
  // when the focused element leaves the document (its tab or workspace
  // closed): while the keyboard is in a terminal, the chain of elements that
  // holds it is watched, a child removed or a class, style or hidden flag
  // changed on any of them, which is seldom (the terminal draws its rows
  // elsewhere). The focus of the window itself moves nothing: its keys go
  // where they went once it has the focus again.
  let inTerminal = false;
  const held = new MutationObserver(() => terminalFocus(document.activeElement));
  const terminalFocus = (el) => {
    let now = !!(el && el.isConnected && el.closest && el.closest('.xterm')) && !el.closest('.tab-content.ended');
    held.disconnect();
    if (now) {
      // The terminal's own element changes its classes as it draws.
      const own = el.closest('.xterm');
      let inside = true;
      for (let n = el.parentNode; n; n = n.parentNode || n.host) {
        held.observe(n, inside ? { childList: true }
          : { childList: true, attributes: true, attributeFilter: ['class', 'style', 'hidden'] });
        if (n === own) inside = false;
      }
      // Hidden (a tab of its group shown in its place, its workspace left):
      // the engine takes the focus from it when it next updates its styles,
      // which this asks for now.
      now = el.checkVisibility() && document.activeElement === el;
      if (!now) held.disconnect();
    }
    if (now === inTerminal) return;
    inTerminal = now;
    call(JSON.stringify({ id: 0, kind: 'invoke', name: 'shell:terminal_focus', args: { terminal: now } })).catch(() => {});
  };
  document.addEventListener('focusin', (e) => { if (e.isTrusted) terminalFocus(e.target); }, true);
  // Left for another element, whose focusin follows; left for nothing, the
  // page's focus is settled once the event is. An element hidden (another
  // tab shown in its place) loses the focus to nothing, but the engine
  // leaves the caret in it, and the text typed next would still go there,
  // to a terminal's program or an editor out of sight: the caret goes too.
  document.addEventListener('focusout', (e) => {
    if (!e.isTrusted || e.relatedTarget) return;
    const left = e.target;
    queueMicrotask(() => {
      terminalFocus(document.activeElement);
      if (document.activeElement && document.activeElement !== document.body) return;
      const sel = document.getSelection();
      if (!sel || sel.rangeCount === 0 || !(left instanceof Element) || !left.isConnected || left.checkVisibility()) return;
      const r = sel.getRangeAt(0);
      const at = (node, offset) => left.contains(node) || (node === left.parentNode && node.childNodes[offset] === left);
      if (at(r.startContainer, r.startOffset) || at(r.endContainer, r.endOffset)) sel.removeAllRanges();
    });
  }, true);
  // A window given the focus again may find it moved meanwhile.
  window.addEventListener('focus', (e) => { if (e.isTrusted && e.target === window) terminalFocus(document.activeElement); }, true);
  // A middle click pastes the PRIMARY selection (the text last selected, in
  // any application), as everywhere in X. The engine's paste of a middle
  // click comes right after its button release, in the same task, but
  // carries the clipboard's text: it is dropped, and a paste of the PRIMARY
  // text, asked of the window, goes to the same place instead. In an
  // editable text the text goes where the click was.
  let middle = null;
  window.addEventListener('mouseup', (e) => {
    if (!e.isTrusted || e.button !== 1) return;
    const at = { x: e.clientX, y: e.clientY };
    middle = at;
    setTimeout(() => { if (middle === at) middle = null; }, 0);
  }, true);
  // A paste by keys is the clipboard's, even right after a middle click
  // that pasted nothing (a hidden page's timers may be late).
  window.addEventListener('keydown', () => { middle = null; }, true);
  window.addEventListener('paste', (e) => {
    if (!e.isTrusted || !middle) return;
    const at = middle;
    middle = null;
    e.preventDefault();
    e.stopImmediatePropagation();
    const target = e.target;
    call(JSON.stringify({ id: 0, kind: 'invoke', name: 'shell:primary_text', args: {} })).then((r) => {
      const text = r && r.ok && typeof r.value === 'string' ? r.value : '';
      if (!text || !target.isConnected) return;
      const editable = target.closest && target.closest('[contenteditable="true"]');
      const spot = editable && document.caretRangeFromPoint ? document.caretRangeFromPoint(at.x, at.y) : null;
      if (spot && editable.contains(spot.startContainer)) {
        const sel = document.getSelection();
        sel.removeAllRanges();
        sel.addRange(spot);
      }
      const data = new DataTransfer();
      data.setData('text/plain', text);
      const paste = new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true, composed: true });
      // Taken by nobody (a plain field): the text goes in as typed.
      if (target.dispatchEvent(paste)) document.execCommand('insertText', false, text);
    }, () => {});
  }, true);
})();
