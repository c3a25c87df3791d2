// SDK clients for bench/mcp-load: N clients (tokens PREFIX0..PREFIX{N-1}) call
// `lire` on FILE in a loop for SECONDS; with "ping", one more SDK client
// (token PREFIX + "ping") sends ping in a loop meanwhile, with "rawping" the
// same ping written on a bare kept-alive socket. Prints one JSON line:
// {elapsed, failed, latencies, pings} (seconds; latencies in milliseconds).
//   node mcp_load.mjs URL PREFIX N SECONDS FILE [ping|rawping]
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.TARNEL_NODE_MODULES ?? path.resolve(here, '../node_modules');
const require = createRequire(path.join(modules, 'resolver.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [url, prefix, n, seconds, file, withPing] = process.argv.slice(2);
const count = Number(n);
const end = () => performance.now() >= deadline;
let deadline = 0;

async function connect(token) {
  const client = new Client({ name: 'tarnel-bench', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  }));
  return client;
}

// The same ping as the SDK client's, written on a kept-alive socket and read
// back without an HTTP library: the server's own share of a ping's time.
async function rawPinger(u, token) {
  const body = '{"jsonrpc":"2.0","id":1,"method":"ping"}';
  const request = `POST ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nAuthorization: Bearer ${token}\r\n` +
    `Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n` +
    `Content-Length: ${body.length}\r\n\r\n${body}`;
  let socket = null;
  const open = () => new Promise((resolve, reject) => {
    socket = net.connect(Number(u.port), u.hostname, resolve);
    socket.setNoDelay(true);
    socket.once('error', reject);
  });
  await open();
  return {
    async ping() {
      const answer = await new Promise((resolve, reject) => {
        let text = '';
        const done = (v) => { socket.off('data', data); socket.off('close', closed); resolve(v); };
        const data = (d) => {
          text += d;
          const head = text.indexOf('\r\n\r\n');
          const length = /content-length: *(\d+)/i.exec(text.slice(0, head));
          if (head >= 0 && length && text.length >= head + 4 + Number(length[1])) done(text);
        };
        const closed = () => done(null);
        socket.on('data', data);
        socket.on('close', closed);
        socket.write(request, (e) => e && reject(e));
      });
      if (answer === null || !answer.startsWith('HTTP/1.1 200')) throw new Error(`ping: ${answer}`);
      // The server ends a connection after a number of requests.
      if (/\r\nConnection: close/i.test(answer)) { socket.destroy(); await open(); }
    },
    close() { socket.destroy(); },
  };
}

const clients = [];
for (let i = 0; i < count; i++) clients.push(await connect(prefix + i));
const pinger = withPing === 'ping' ? await connect(prefix + 'ping') : null;
const latencies = [], pings = [];
let failed = 0;
// Calls made in the first WARMUP seconds are not counted: node compiles the
// client's code as it runs, and the first calls would measure that.
const warmup = Number(process.env.TARNEL_BENCH_WARMUP ?? 2) * 1000;
const start = performance.now() + warmup;
deadline = start + Number(seconds) * 1000;
const counted = (t) => t >= start;
const work = clients.map(async (c) => {
  while (!end()) {
    const t = performance.now();
    const r = await c.callTool({ name: 'lire', arguments: { chemin: file } });
    if (!counted(t)) continue;
    latencies.push(performance.now() - t);
    if (r.isError) failed++;
  }
});
if (withPing === 'rawping') {
  const raw = await rawPinger(new URL(url), prefix + 'ping');
  work.push((async () => {
    while (!end()) {
      const t = performance.now();
      await raw.ping();
      if (counted(t)) pings.push(performance.now() - t);
    }
    raw.close();
  })());
}
if (pinger) {
  work.push((async () => {
    while (!end()) {
      const t = performance.now();
      await pinger.ping();
      if (counted(t)) pings.push(performance.now() - t);
    }
  })());
}
await Promise.all(work);
const elapsed = (performance.now() - start) / 1000;
for (const c of clients) await c.close();
if (pinger) await pinger.close();
console.log(JSON.stringify({ elapsed, failed, latencies, pings }));
