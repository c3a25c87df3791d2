// SDK clients for bench/mcp-load: N clients (tokens PREFIX0..PREFIX{N-1}) call
// `lire` on FILE in a loop for SECONDS; with "ping", one more client (token
// PREFIX + "ping") sends ping in a loop meanwhile. Prints one JSON line:
// {elapsed, failed, latencies, pings} (seconds; latencies in milliseconds).
//   node mcp_load.mjs URL PREFIX N SECONDS FILE [ping]
import { createRequire } from 'node:module';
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

const clients = [];
for (let i = 0; i < count; i++) clients.push(await connect(prefix + i));
const pinger = withPing ? await connect(prefix + 'ping') : null;
const latencies = [], pings = [];
let failed = 0;
deadline = performance.now() + Number(seconds) * 1000;
const start = performance.now();
const work = clients.map(async (c) => {
  while (!end()) {
    const t = performance.now();
    const r = await c.callTool({ name: 'lire', arguments: { chemin: file } });
    latencies.push(performance.now() - t);
    if (r.isError) failed++;
  }
});
if (pinger) {
  work.push((async () => {
    while (!end()) {
      const t = performance.now();
      await pinger.ping();
      pings.push(performance.now() - t);
    }
  })());
}
await Promise.all(work);
const elapsed = (performance.now() - start) / 1000;
for (const c of clients) await c.close();
if (pinger) await pinger.close();
console.log(JSON.stringify({ elapsed, failed, latencies, pings }));
