// A stand-in for an assistant program (real ones need network accounts):
// it reads its MCP configuration as the real one would, connects to the
// server "distant" with the address and header written there, calls
// `lister` and prints the answer between two marker lines.
//
//   standin.mjs claude ARGS...   the file named after "--mcp-config"
//   standin.mjs opencode         "opencode.json" in the current folder
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.TARNEL_NODE_MODULES ?? path.resolve(here, '../../../node_modules');
const require = createRequire(path.join(modules, 'resolver.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [kind, ...args] = process.argv.slice(2);
let server;
if (kind === 'claude') {
  const at = args.indexOf('--mcp-config');
  server = JSON.parse(fs.readFileSync(args[at + 1], 'utf8')).mcpServers.distant;
} else {
  server = JSON.parse(fs.readFileSync('opencode.json', 'utf8')).mcp.distant;
}
const client = new Client({ name: `${kind}-stand-in`, version: '1.0.0' });
const transport = new StreamableHTTPClientTransport(new URL(server.url), { requestInit: { headers: server.headers } });
try {
  await client.connect(transport);
  const result = await client.callTool({ name: 'lister', arguments: {} });
  console.log('--- lister ---');
  console.log(result.content.map((c) => c.text).join(''));
  console.log('--- fin ---');
  await client.close();
} catch (e) {
  console.log(`--- échec : ${e?.message ?? e} ---`);
  process.exitCode = 1;
}
