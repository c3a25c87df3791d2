// The long texts of a reply, taken from where they wait: shared by the
// window program (the bridge's isolated world) and the test host (its bridge
// in the page). pullTexts(m, receive, pieces) takes an envelope {id, ok:
// true, texts: [[key, size], ...], fetch: [where, ...], value}; it hands the
// bridge (receive, bridge_core.js) the envelope without the places, then
// takes each text in turn (pieces(where, size): an async iterable of its
// UTF-8 bytes, in pieces; it throws for a place of another form) and hands
// over its bytes as pieces under the request's id as they come (the bridge
// checks them against the announced sizes and decodes them), one piece a
// task, below the page's own tasks and frames where the engine tells
// priorities: pieces already come would otherwise all be read in the task
// of the first, and the page's first lines on screen would wait behind them.
// A piece that fails or a text cut short fails the request.
// fetchedPieces(response) is the pieces of a fetch's response.
const fetchedPieces = async function* (response) {
  const res = await response;
  if (!res.ok) throw new Error('texte introuvable (' + res.status + ')');
  const reader = res.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      yield value;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
};
const pullTexts = (() => {
  const own = (b) => (b.byteOffset === 0 && b.byteLength === b.buffer.byteLength ? b.buffer : b.slice().buffer);
  const nextTask = () => (window.scheduler?.postTask ? window.scheduler.postTask(() => {}, { priority: 'background' })
    : new Promise((resolve) => {
      const c = new MessageChannel();
      c.port1.onmessage = () => { c.port1.close(); resolve(); };
      c.port2.postMessage(null);
    }));
  return async (m, receive, pieces) => {
    const { fetch: where, ...envelope } = m;
    receive(envelope);
    const sizes = Array.isArray(m.texts) ? m.texts.map((t) => (Array.isArray(t) ? t[1] : NaN)) : [];
    try {
      if (!Array.isArray(where) || where.length !== sizes.length) throw new Error('adresses des textes invalides');
      for (const [i, w] of where.entries()) {
        let got = 0;
        for await (const value of pieces(w, sizes[i])) {
          got += value.byteLength;
          receive({ id: m.id, ok: true, bytes: own(value) });
          // Past its size: the bridge has refused the text.
          if (got > sizes[i]) return;
          await nextTask();
        }
        if (got !== sizes[i]) throw new Error('texte plus court que sa taille annoncée');
      }
    } catch (e) {
      receive({ id: m.id, ok: false, error: 'Réponse illisible : ' + String(e && e.message ? e.message : e) });
    }
  };
})();
