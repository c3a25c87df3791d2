// Markdown made into blocks, one per top-level token, each with the source
// line (from 1) where its token starts. Pure: runs in the page and in the
// preview's worker, where the long lexing of a big document waits on no one.

import { marked } from "marked";

/** The blocks of a Markdown text: [line, html] each, the HTML not yet
 *  sanitised. Blank space gives no block. */
export function markdownBlocks(text) {
  const tokens = marked.lexer(text, { gfm: true });
  let line = 1;
  const out = [];
  for (const tok of tokens) {
    if (tok.type !== "space") {
      const one = [tok];
      // Reference links resolve against the whole document's definitions.
      one.links = tokens.links;
      out.push([line, marked.parser(one, { gfm: true, async: false })]);
    }
    line += (tok.raw.match(/\n/g) || []).length;
  }
  return out;
}
