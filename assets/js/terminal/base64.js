// The bytes of a terminal's output event. Output arrives as one event per
// read of the terminal, tens of thousands of events for a long listing, so
// this decodes with the engine's own decoder (Uint8Array.fromBase64) where
// there is one, else with one table look-up per character straight into the
// byte array, without atob's intermediate string or a second pass over it.
// No imports: the throughput benchmark runs this file as it is in the
// page's engine.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The value of each character at each of the four places of a group, shifted
// into place; negative for every other character.
const BAD = -1 << 24;
const AT = [0, 1, 2, 3].map((place) => {
  const t = new Int32Array(256).fill(BAD);
  for (let i = 0; i < 64; i++) t[ALPHABET.charCodeAt(i)] = i << (18 - 6 * place);
  return t;
});
const [A0, A1, A2, A3] = AT;
// The engine's decoder, told to refuse a last group without its padding or
// with bits set under it. It skips ASCII white space, which this decoder
// refuses: see the length check below.
const NATIVE = typeof Uint8Array.fromBase64 === "function";
const STRICT = Object.freeze({ alphabet: "base64", lastChunkHandling: "strict" });

/** The bytes of standard base64 text with "=" padding; throws on anything
 *  else (other characters, white space, a length that is not a multiple of
 *  four, padding in the middle or with bits set under it). */
export function decodeBase64(text) {
  const n = text.length;
  if (n % 4 !== 0) throw new RangeError("base64: bad length");
  if (n === 0) return new Uint8Array(0);
  const pad = text.charCodeAt(n - 1) !== 61 ? 0 : text.charCodeAt(n - 2) === 61 ? 2 : 1;
  const size = (n / 4) * 3 - pad;
  if (NATIVE) {
    let bytes;
    try {
      bytes = Uint8Array.fromBase64(text, STRICT);
    } catch {
      throw new RangeError("base64: bad text");
    }
    // White space, which the engine skips, comes in groups of four (the
    // text's length and the length of what it decodes are both multiples of
    // four) and so leaves at least one byte fewer than the text announces.
    if (bytes.length !== size) throw new RangeError("base64: white space");
    return bytes;
  }
  const out = new Uint8Array(size);
  // Characters past the table are bad.
  const v = (t, code) => (code > 255 ? BAD : t[code]);
  const last = n - 4;
  let o = 0;
  for (let i = 0; i < last; i += 4) {
    const x = v(A0, text.charCodeAt(i)) | v(A1, text.charCodeAt(i + 1)) | v(A2, text.charCodeAt(i + 2)) | v(A3, text.charCodeAt(i + 3));
    if (x < 0) throw new RangeError("base64: bad character");
    out[o] = x >> 16;
    out[o + 1] = x >> 8;
    out[o + 2] = x;
    o += 3;
  }
  // The last group: padding only here, and the bits it leaves out are zero.
  let x = v(A0, text.charCodeAt(last)) | v(A1, text.charCodeAt(last + 1));
  if (pad < 2) x |= v(A2, text.charCodeAt(last + 2));
  if (pad < 1) x |= v(A3, text.charCodeAt(last + 3));
  if (x < 0 || (pad === 2 && (x & 0xffff) !== 0) || (pad === 1 && (x & 0xff) !== 0)) {
    throw new RangeError("base64: bad end");
  }
  out[o] = x >> 16;
  if (pad < 2) out[o + 1] = x >> 8;
  if (pad < 1) out[o + 2] = x;
  return out;
}
