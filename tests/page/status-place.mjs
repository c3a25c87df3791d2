// The cursor's place in the status line while keys come, for the page's and
// the window's editor tests: each write of the place and each key, noted in
// the page, and the rule they keep.
import assert from 'node:assert/strict';

/** A script for the page: notes each write of the place and each keydown
 *  in `window.__places`. */
export const WATCH_PLACES = `
  const pos = document.getElementById('st-pos');
  const P = (window.__places = { writes: [], keys: [] });
  new MutationObserver(() => P.writes.push([performance.now(), pos.textContent]))
    .observe(pos, { childList: true, characterData: true, subtree: true });
  window.addEventListener('keydown', () => P.keys.push(performance.now()), true);
`;

/** Keys in a row (less than 250 ms apart) leave the place as it stands: a
 *  write comes with the first key of a row, or 250 ms after the last key. */
export function assertPlacesWaitForPause({ writes, keys }) {
  for (const [at, text] of writes) {
    const i = keys.findLastIndex((k) => k <= at);
    if (i < 0) continue;
    const firstOfRow = i === 0 || keys[i] - keys[i - 1] >= 250;
    assert.ok(firstOfRow || at - keys[i] >= 240,
      `"${text}" written ${(at - keys[i]).toFixed(0)} ms after a key ${(keys[i] - keys[i - 1]).toFixed(0)} ms after the last`);
  }
}
