// Window program, main world of the app's top-level page: installs
// window.__TARNEL__ (bridge_core.js). Requests go to the bridge's isolated
// world as "tarnel-request" events on the document (the request's JSON text
// as detail), which it sends on at once; answers and events come back as
// "tarnel-answer" events on the document, each with its own copy of the
// message the isolated world dispatched. The host puts the
// window's label in front:
//   const __tarnelLabel = "main";
(() => {
  if (window.top !== window || window.__TARNEL__) return;
  const send = (m) => {
    document.dispatchEvent(new CustomEvent('tarnel-request', { detail: JSON.stringify(m) }));
  };
  const receive = window.__tarnelMakeHost(__tarnelLabel, send);
  document.addEventListener('tarnel-answer', (e) => {
    e.stopImmediatePropagation();
    const m = e.detail;
    if (m && typeof m === 'object') receive(m);
  }, true);
})();
