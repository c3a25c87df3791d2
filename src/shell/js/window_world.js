// Window program, the bridge's isolated world in the app's top-level page:
// the only place that reaches the host's message handler. Scripts of the page
// talk to it through a MessagePort handed to the main world; scripts of
// sub-frames reach neither the handler nor the port.
(() => {
  const handler = window.webkit.messageHandlers.tarnel;
  const channel = new MessageChannel();
  const port = channel.port1;
  const call = (m) => handler.postMessage(JSON.stringify(m));
  // The UTF-8 bytes of a long text waiting under `name`, piece after piece
  // until its size, the next piece asked for while one is handed over.
  const textPieces = async function* (id, name, size) {
    if (typeof name !== 'string') throw new Error('adresses des textes invalides');
    const ask = () => call({ id, kind: 'invoke', name: 'shell:text_part', args: { name } });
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
  port.onmessage = (e) => {
    const m = e.data;
    call(m).then(async (r) => {
      // No envelope: the host dropped the message, which had no id to be
      // answered under.
      if (r === undefined || r === null) return;
      if (r.ok && Array.isArray(r.fetch)) {
        // Long texts of the value wait in the program, each taken in
        // pieces (pull_texts.js, evaluated in this world before this script).
        pullTexts({ ...r, id: m.id }, (msg) => port.postMessage(msg, msg.bytes ? [msg.bytes] : []),
                  (name, size) => textPieces(m.id, name, size));
      } else if (r.ok && typeof r.fetch === 'string') {
        // Raw bytes wait on the app scheme for one fetch.
        const bytes = await (await fetch(r.fetch)).arrayBuffer();
        port.postMessage({ id: m.id, ok: true, bytes }, [bytes]);
      } else if (r.ok && typeof r.json === 'string') {
        port.postMessage({ id: m.id, ok: true, json: r.json });
      } else if (r.ok) {
        port.postMessage({ id: m.id, ok: true, value: r.value });
      } else {
        port.postMessage({ id: m.id, ok: false, error: String(r.error) });
      }
    }, (err) => {
      port.postMessage({ id: m.id, ok: false, error: String(err && err.message ? err.message : err) });
    });
  };
  // Events of the core, in order: [[name, "<JSON text>"], ...].
  window.__tarnelDeliver = (list) => port.postMessage({ kind: 'events', list });
  // The link rule (link_rule.js, evaluated in this world before this script).
  window.addEventListener('click', (e) => {
    const url = window.__tarnelLinkTarget(e);
    if (url) {
      e.preventDefault();
      call({ kind: 'invoke', name: 'shell:open_url', args: { url } });
    }
  });
  window.postMessage({ __tarnelBridge: true }, '*', [channel.port2]);
})();
