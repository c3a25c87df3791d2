// A book for the tests of books read offline: its chapter calls out to a
// listener every way it can.
import http from 'node:http';

/** An HTTP listener on loopback that records every request and WebSocket
 *  upgrade it receives: `{ heard, remote, close }`. */
export async function startListener() {
  const heard = [];
  const server = http.createServer((req, res) => {
    heard.push(`${req.method} ${req.url}`);
    res.end('');
  });
  server.on('upgrade', (req, socket) => {
    heard.push(`UPGRADE ${req.url}`);
    socket.destroy();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    heard,
    remote: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

/** A chapter that calls out to `remote` every way it can, and writes "fini"
 *  and the directives that refused it into its heading once all is over. */
export function offlineChapter(remote) {
  return `<?xml version="1.0" encoding="utf-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Appel</title>
<script>//<![CDATA[
var refused = [];
document.addEventListener("securitypolicyviolation", function (e) { refused.push(e.effectiveDirective); });
//]]></script>
<link rel="stylesheet" href="${remote}/style.css"/>
<style>body { background: url(${remote}/fond.png) }</style>
<script src="${remote}/script.js"></script>
</head><body><h1>Appel</h1>
<img id="loin" src="${remote}/image.png"/>
<img id="propre" src="pic.png"/>
<script>//<![CDATA[
var pending = 3;
function one() {
  if (--pending === 0) document.querySelector("h1").textContent = "fini " + refused.sort().join(",");
}
window.addEventListener("load", one);
fetch("${remote}/fetch").then(one, one);
try {
  var ws = new WebSocket("${remote.replace('http', 'ws')}/ws"), ended = false;
  ws.onerror = ws.onclose = function () { if (!ended) { ended = true; one(); } };
} catch (e) { one(); }
//]]></script>
</body></html>`;
}

