// Main-world part of the bridge, shared by the window program and the test
// host. It defines window.__tarnelMakeHost(label, send), which installs
// window.__TARNEL__ and returns the function that takes the host's messages.
//
// Messages to the host (send):
//   {id, kind: "invoke", name, args}      a command or a "shell:" facility
//   {id, kind: "emit", event, payload}    an event of the page for every window
// Messages from the host (receive):
//   {id, ok: true, value: <value>}        success with a value (null without)
//   {id, ok: true, part: [...]}           the first elements of a list whose
//                                         last ones come as its value
//   {id, ok: true, partJson: "<JSON text>"}  the same as the JSON text of
//                                         the array (the window's listings),
//                                         the last ones coming as json; the
//                                         first part may hold headJson and
//                                         keyJson: the answer is the object
//                                         of headJson with the whole list as
//                                         its member of the name keyJson
//                                         (JSON texts both)
//   {id, ok: true, json: "<JSON text>"}   success with a value the page parses
//                                         (the window's long listings)
//   {id, ok: true, bytes: ArrayBuffer}    success with raw bytes
//   {id, ok: true, texts: [[key, size], ...], value: {...}}
//                                         success with a value whose long
//                                         texts (null in it) come next, in
//                                         order, as bytes messages under the
//                                         same id: pieces of UTF-8 adding up
//                                         to each text's size in bytes
//   {id, ok: false, error: "<text>"}      failure: the promise rejects with the text
//   {kind: "events", list: [[name, "<JSON text>"], ...]}  events, in order
//
// invoke(name, args, onText): `onText`, when given, sees the long texts of
// the answer as they come, before the promise settles: it is called with
// {key, size, text, value} for each piece decoded (`text` the piece's
// characters, `size` the text's size in bytes, `value` the answer without
// its long texts). A list sent in parts is shown the same way, one call
// {part} for each part but the last (`part` the next elements, in order).
// The promise alone tells whether the answer came whole: a piece seen may
// belong to an answer that is refused afterwards.
(() => {
  if (window.__tarnelMakeHost) return;
  Object.defineProperty(window, '__tarnelMakeHost', {
    configurable: false,
    value(label, send) {
      let next = 1;
      const pending = new Map();
      const listeners = new Map();  // event name -> Map(id -> handler)

      function request(msg, onText = null) {
        return new Promise((resolve, reject) => {
          const id = next++;
          pending.set(id, { resolve, reject, onText });
          try {
            // The id goes first: a reader that stops at a fault further
            // on still knows whom to answer.
            send({ id, ...msg });
          } catch (e) {
            pending.delete(id);
            reject(String(e && e.message ? e.message : e));
          }
        });
      }

      function deliver(name, text) {
        const set = listeners.get(name);
        if (!set || set.size === 0) return;
        let payload = null;
        try { payload = JSON.parse(text); } catch (_) { payload = text; }
        for (const handler of [...set.values()]) {
          try {
            handler({ event: name, payload });
          } catch (e) {
            setTimeout(() => { throw e; });
          }
        }
      }

      // Long texts of a value announced by its envelope ({texts: [[key,
      // bytes], ...]}, the value holding null under each key) come next as
      // binary pieces under the request's id, in order, each text's pieces
      // adding up to its size; each piece is decoded once as it comes.
      const MAX_TEXTS = 64;

      function fail(id, p, why) {
        pending.delete(id);
        p.reject('Réponse illisible : ' + why);
      }

      function expectTexts(p, msg) {
        const { texts, value } = msg;
        if (p.parts || texts.length === 0 || texts.length > MAX_TEXTS ||
            value === null || typeof value !== 'object' || Array.isArray(value)) return false;
        const keys = new Set();
        for (const t of texts) {
          if (!Array.isArray(t) || t.length !== 2 || typeof t[0] !== 'string' || keys.has(t[0]) ||
              !Number.isSafeInteger(t[1]) || t[1] < 0 || !Object.hasOwn(value, t[0]) || value[t[0]] !== null) {
            return false;
          }
          keys.add(t[0]);
        }
        p.texts = { value, list: texts, at: 0, left: texts[0][1], parts: [], decoder: null };
        return true;
      }

      // Ends the texts whose bytes have all come; resolves once the last has.
      function settleTexts(id, p) {
        const t = p.texts;
        while (t.at < t.list.length && t.left === 0) {
          let tail = '';
          try {
            if (t.decoder) tail = t.decoder.decode();
          } catch (_) {
            fail(id, p, 'texte UTF-8 invalide');
            return;
          }
          t.parts.push(tail);
          t.value[t.list[t.at][0]] = t.parts.join('');
          t.parts = [];
          t.decoder = null;
          t.at += 1;
          if (t.at < t.list.length) t.left = t.list[t.at][1];
        }
        if (t.at < t.list.length) return;
        pending.delete(id);
        p.resolve(t.value);
      }

      function takePiece(id, p, bytes) {
        const t = p.texts;
        if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0 || bytes.byteLength > t.left) {
          fail(id, p, 'morceau de texte hors de la taille annoncée');
          return;
        }
        // Fatal: a text that is not UTF-8 is refused, not patched; the
        // byte-order mark is part of the text.
        t.decoder = t.decoder ?? new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
        let text;
        try {
          text = t.decoder.decode(bytes, { stream: true });
        } catch (_) {
          fail(id, p, 'texte UTF-8 invalide');
          return;
        }
        t.parts.push(text);
        t.left -= bytes.byteLength;
        if (p.onText && text !== '') {
          const [key, size] = t.list[t.at];
          try {
            p.onText({ key, size, text, value: t.value });
          } catch (e) {
            setTimeout(() => { throw e; });
          }
        }
        settleTexts(id, p);
      }

      function receive(msg) {
        if (!msg) return;
        if (msg.kind === 'events') {
          for (const [name, text] of msg.list) deliver(name, text);
          return;
        }
        const p = pending.get(msg.id);
        if (!p) return;
        if (p.texts) {
          // Only the announced pieces may come now.
          if (msg.ok && msg.bytes !== undefined) {
            takePiece(msg.id, p, msg.bytes);
          } else if (msg.ok) {
            fail(msg.id, p, 'morceau de texte attendu');
          } else {
            pending.delete(msg.id);
            p.reject(typeof msg.error === 'string' ? msg.error : String(msg.error));
          }
          return;
        }
        if (msg.ok && msg.texts !== undefined) {
          if (Array.isArray(msg.texts) && expectTexts(p, msg)) settleTexts(msg.id, p);
          else fail(msg.id, p, 'textes annoncés invalides');
          return;
        }
        if (msg.ok && typeof msg.partJson === 'string') {
          try {
            msg.part = JSON.parse(msg.partJson);
          } catch (e) {
            fail(msg.id, p, String(e));
            return;
          }
          if (!Array.isArray(msg.part)) {
            fail(msg.id, p, 'partie de liste attendue');
            return;
          }
          if (msg.headJson !== undefined && !p.parts) {
            try {
              p.head = JSON.parse(msg.headJson);
              p.key = JSON.parse(msg.keyJson);
            } catch (e) {
              fail(msg.id, p, String(e));
              return;
            }
            if (p.head === null || typeof p.head !== 'object' || Array.isArray(p.head) || typeof p.key !== 'string' ||
                !Object.hasOwn(p.head, p.key)) {
              fail(msg.id, p, 'objet de la liste invalide');
              return;
            }
          }
        }
        if (msg.ok && Array.isArray(msg.part)) {
          p.parts = p.parts ?? [];
          p.parts.push(msg.part);
          if (p.onText) {
            try {
              p.onText({ part: msg.part });
            } catch (e) {
              setTimeout(() => { throw e; });
            }
          }
          return;
        }
        if (p.parts && msg.ok && typeof msg.json === 'string') {
          try {
            msg.value = JSON.parse(msg.json);
          } catch (e) {
            fail(msg.id, p, String(e));
            return;
          }
        }
        pending.delete(msg.id);
        if (p.parts && msg.ok && !Array.isArray(msg.value)) {
          p.reject('Réponse illisible : fin de liste attendue');
          return;
        }
        if (p.parts && msg.ok) msg.value = [].concat(...p.parts, msg.value);
        if (p.head && msg.ok) {
          p.head[p.key] = msg.value;
          msg.value = p.head;
        }
        if (!msg.ok) {
          p.reject(typeof msg.error === 'string' ? msg.error : String(msg.error));
        } else if (msg.bytes !== undefined) {
          p.resolve(msg.bytes);
        } else if ('value' in msg) {
          p.resolve(msg.value);
        } else if (typeof msg.json === 'string') {
          try {
            p.resolve(JSON.parse(msg.json));
          } catch (e) {
            p.reject('Réponse illisible : ' + String(e));
          }
        } else {
          p.reject('Réponse illisible : ni valeur ni octets');
        }
      }

      let nextListener = 1;
      const api = {
        label,
        invoke(name, args, onText) {
          if (typeof name !== 'string') return Promise.reject('Nom de commande invalide');
          if (onText !== undefined && typeof onText !== 'function') return Promise.reject('Gestionnaire invalide');
          return request({ kind: 'invoke', name, args: args === undefined ? {} : args }, onText ?? null);
        },
        listen(name, handler) {
          if (typeof handler !== 'function') return Promise.reject('Gestionnaire invalide');
          const id = nextListener++;
          if (!listeners.has(name)) listeners.set(name, new Map());
          listeners.get(name).set(id, handler);
          return Promise.resolve(() => {
            const set = listeners.get(name);
            if (set) set.delete(id);
          });
        },
        emit(name, payload) {
          return request({ kind: 'emit', event: String(name),
                           payload: JSON.stringify(payload === undefined ? null : payload) })
            .then(() => undefined);
        },
      };
      Object.freeze(api);
      Object.defineProperty(window, '__TARNEL__', { value: api, configurable: false, writable: false });
      return receive;
    },
  });
})();
