// Window program, main world of the app's top-level page: installs
// window.__TARNEL__ (bridge_core.js) on the message port that the bridge's
// isolated world hands over. The host puts the window's label in front:
//   const __tarnelLabel = "main";
(() => {
  if (window.top !== window || window.__TARNEL__) return;
  let port = null;
  const queue = [];
  const send = (m) => { if (port) port.postMessage(m); else queue.push(m); };
  const receive = window.__tarnelMakeHost(__tarnelLabel, send);
  window.addEventListener('message', (e) => {
    if (port || e.source !== window || !e.data || e.data.__tarnelBridge !== true || !e.ports[0]) return;
    e.stopImmediatePropagation();
    port = e.ports[0];
    port.onmessage = (ev) => receive(ev.data);
    for (const m of queue.splice(0)) port.postMessage(m);
  }, true);
})();
