// A large UTF-8 text of `size` bytes or a little less, without NUL, made of
// what a JSON writer must escape or keep whole: quotes, backslashes, control
// characters, a lone CR, CRLF, tabs, non-ASCII letters and a character outside
// the Basic Multilingual Plane (a pair of UTF-16 halves in the page).
export function largeText(size) {
  const piece = Buffer.from(
    'let s = "d\u00e9j\u00e0 \\"cit\u00e9\\" \\\\ C:\\\\dossier\\\\";\t// \u2014 \u00fc\u00df \ud834\udd1e\r\n' +
    'ligne\rseule \u0001\u0007\u001b[0m\u001f \u007f \u00a0 \u2028 \u2029 </script> \\u0041\n', 'utf8');
  const count = Math.floor(size / piece.length);
  return Buffer.concat(Array.from({ length: count }, () => piece));
}
