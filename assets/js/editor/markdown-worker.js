// The Markdown preview's worker: a text's blocks made off the page's thread
// (lexing a long document takes tens to hundreds of milliseconds), answered
// under the number of the request.

import { markdownBlocks } from "./markdown-blocks.js";

self.onmessage = (e) => {
  const { n, text } = e.data || {};
  let blocks = null;
  try {
    blocks = markdownBlocks(String(text));
  } catch {
    // The page makes them itself, and meets the same failure there.
  }
  self.postMessage({ n, blocks });
};
