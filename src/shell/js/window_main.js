// Window program, main world of the app's top-level page: installs
// window.__TARNEL__ (bridge_core.js). Requests go to the bridge's isolated
// world as "tarnel-request" events on the document (the request's JSON text
// as detail), which it sends on at once; answers come back as
// "tarnel-answer" events on the document, each with its own copy of the
// message the isolated world dispatched; events through __tarnelEvents.
// The host puts the window's label in front:
//   const __tarnelLabel = "main";
(() => {
  if (window.top !== window || window.__TARNEL__) return;
  const send = (m) => {
    document.dispatchEvent(new CustomEvent('tarnel-request', { detail: JSON.stringify(m) }));
  };
  const receive = window.__tarnelMakeHost(__tarnelLabel, send);
  // Events of the core, in order: the strings name, "<JSON text>", name...
  // handed over by the web process's part of the window (web_extension.cpp).
  Object.defineProperty(window, '__tarnelEvents', {
    value: (texts) => {
      const list = [];
      for (let i = 0; i + 1 < texts.length; i += 2) list.push([String(texts[i]), String(texts[i + 1])]);
      receive({ kind: 'events', list });
    },
  });
  document.addEventListener('tarnel-answer', (e) => {
    e.stopImmediatePropagation();
    const m = e.detail;
    if (m && typeof m === 'object') receive(m);
  }, true);
})();
