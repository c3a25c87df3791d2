import assert from 'node:assert/strict';

// Messages of every shape a page could send, with what each must get from
// either host: one error reply under its id naming the fault, or nothing
// (dropped, with one line on the host's standard error). Shared by the test
// host's bridge test and the window's (tests/window/bridge_messages.test.mjs).

const deep = (levels) => '['.repeat(levels) + ']'.repeat(levels);

// `saved` is the path of a file that the lone-surrogate case writes.
export function messageCases(saved) {
  const invoke = (id, rest) => `{"id":${id},"kind":"invoke",${rest}}`;
  return [
    { what: 'not an object', text: '[{"id":1,"kind":"invoke","name":"read_file"}]', reply: null },
    { what: 'a text', text: '"{\\"id\\":1}"', reply: null },
    { what: 'name of another type', text: invoke(2, '"name":7'),
      reply: { id: 2, error: /« name » doit être un texte, pas un nombre/ } },
    { what: 'kind of another type', text: '{"id":3,"kind":{"a":1},"name":"read_file"}',
      reply: { id: 3, error: /« kind » doit être un texte, pas un objet/ } },
    { what: 'id of another type', text: '{"id":"4","kind":"invoke","name":"read_file"}', reply: null },
    { what: 'args nested 50,000 deep, id first', text: invoke(5, `"name":"read_file","args":${deep(50000)}`),
      reply: { id: 5, error: /imbrication de plus de 512 niveaux/ } },
    { what: 'args nested 50,000 deep, id last',
      text: `{"kind":"invoke","name":"read_file","args":${deep(50000)},"id":6}`,
      reply: { id: 6, error: /imbrication de plus de 512 niveaux/ } },
    { what: 'unparseable after the id', text: invoke(7, '"name":"read_file","args":{path:1}}'),
      reply: { id: 7, error: /Requête illisible : nom de champ attendu/ } },
    { what: 'unparseable before any id', text: '{kind:"invoke","id":8}', reply: null },
    { what: 'not JSON at all', text: 'bonjour', reply: null },
    { what: 'kind missing', text: '{"id":9,"name":"read_file","args":{}}', reply: { id: 9, error: /champ « kind » manquant/ } },
    { what: 'kind unknown', text: '{"id":10,"kind":"call","name":"read_file"}',
      reply: { id: 10, error: /type de requête inconnu : "call"/ } },
    { what: '1e400 in args', text: invoke(11, '"name":"read_file","args":{"path":1e400}'),
      reply: { id: 11, error: /nombre hors limites/ } },
    { what: 'id 2^64', text: invoke('18446744073709551616', '"name":"read_file"'), reply: null },
    { what: 'id -1', text: invoke(-1, '"name":"read_file"'), reply: null },
    { what: 'id 2^53 + 1', text: invoke('9007199254740993', '"name":"read_file"'), reply: null },
    // An id is the whole token or nothing: never the number it starts with.
    { what: 'id 007', text: invoke('007', '"name":"read_file"'), reply: null },
    { what: 'id 12abc', text: invoke('12abc', '"name":"read_file"'), reply: null },
    { what: 'id "5 7"', text: invoke('5 7', '"name":"read_file"'), reply: null },
    { what: 'id 1e3', text: invoke('1e3', '"name":"read_file"'), reply: null },
    { what: 'id -0', text: invoke('-0', '"name":"read_file"'), reply: null },
    { what: 'id 13 with spaces around', text: '{"id" : 13 ,"kind":"invoke","name":"read_file","args":{}}',
      reply: { id: 13, error: /path/ } },
    { what: 'id 2^53 comes back whole', text: invoke('9007199254740992', '"name":"read_file","args":{}'),
      reply: { id: 2 ** 53, error: /path/ } },
    // JSON.stringify writes a lone half of a UTF-16 pair as an escape.
    { what: 'lone surrogate saves as U+FFFD',
      text: JSON.stringify({ id: 12, kind: 'invoke', name: 'write_file',
                             args: { path: saved, content: 'a\ud800b\udc00', encoding: 'utf-8' } }),
      reply: { id: 12, ok: true } },
  ];
}

// What the lone-surrogate case leaves in its file.
export const savedBytes = Buffer.from('a\uFFFDb\uFFFD', 'utf8');

const dropLine = /message de la page ignoré, sans identifiant utilisable/g;

// Checks what one case got: `replies`, the replies that came for it, each
// {ok, error}.
export function assertReplies(c, replies) {
  if (!c.reply) {
    assert.deepEqual(replies, [], `${c.what}: dropped`);
    return;
  }
  assert.equal(replies.length, 1, `${c.what}: one reply`);
  const [r] = replies;
  if (c.reply.ok) {
    assert.equal(r.ok, true, `${c.what}: ${r.error}`);
  } else {
    assert.equal(r.ok, false, c.what);
    assert.match(r.error, c.reply.error, c.what);
  }
}

// Checks the host's standard error: one line for each dropped message. It is
// a pipe of its own, so its lines may come after the replies.
export async function assertDropLines(stderrOf, cases) {
  const drops = cases.filter((c) => !c.reply).length;
  const count = () => (stderrOf().match(dropLine) ?? []).length;
  const until = Date.now() + 10000;
  while (count() < drops && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
  assert.equal(count(), drops, stderrOf());
}
