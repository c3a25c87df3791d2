// Window program, main world of the app's top-level page: installs
// window.__TARNEL__ (bridge_core.js). Requests go to the bridge's isolated
// world as "tarnel-request" events on the document (the request's JSON text
// as detail), which it sends on at once; answers and events come through the
// message port that the isolated world hands over. The host puts the
// window's label in front:
//   const __tarnelLabel = "main";
(() => {
  if (window.top !== window || window.__TARNEL__) return;
  let port = null;
  const send = (m) => {
    document.dispatchEvent(new CustomEvent('tarnel-request', { detail: JSON.stringify(m) }));
  };
  const receive = window.__tarnelMakeHost(__tarnelLabel, send);
  window.addEventListener('message', (e) => {
    if (port || e.source !== window || !e.data || e.data.__tarnelBridge !== true || !e.ports[0]) return;
    e.stopImmediatePropagation();
    port = e.ports[0];
    port.onmessage = (ev) => receive(ev.data);
  }, true);
})();
