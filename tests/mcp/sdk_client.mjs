// An assistant as the official MCP TypeScript SDK makes one: its streamable
// HTTP transport with the token in "Authorization". Driven by the C++ tests.
//
//   node sdk_client.mjs calls URL TOKEN < calls.json
//     connects (handshake), then runs each call of the JSON list in turn:
//     {"op":"listTools"} | {"op":"ping"} | {"op":"callTool","name":N,"arguments":A}
//     | {"op":"request","method":M[,"params":P]} (a raw request, params left out
//     when absent). Prints one JSON line for the handshake
//     {"serverInfo","instructions","protocolVersion"}, then one per call:
//     {"ok":true,"value":V} or {"ok":false,"error":TEXT}.
//
//   node sdk_client.mjs config FILE < calls.json
//     as "calls", with the address and the headers of the server "distant"
//     of an assistant's configuration file ("mcp.json" or "opencode.json").
//
//   node sdk_client.mjs load URL TOKEN_PREFIX N < expected.json
//     N clients, client i with the token TOKEN_PREFIX + i, each calling the
//     tools of expected.json ({"calls":[{name, arguments, text}], "rounds":R})
//     R times; once every client has made one round, a client with the token
//     TOKEN_PREFIX + "ping" sends ping. Prints {"calls","failed","ping",
//     "pingWhileRunning","errors"}.
//
// The SDK is taken from TARNEL_NODE_MODULES, else the checkout's node_modules.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.TARNEL_NODE_MODULES ?? path.resolve(here, '../../node_modules');
const require = createRequire(path.join(modules, 'resolver.js'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');
const { CallToolResultSchema } = require('@modelcontextprotocol/sdk/types.js');

async function readStdin() {
  let text = '';
  for await (const chunk of process.stdin) text += chunk;
  return JSON.parse(text);
}

async function connect(url, token, headers = { Authorization: `Bearer ${token}` }) {
  const client = new Client({ name: 'tarnel-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  await client.connect(transport);
  return { client, transport };
}

function toolText(result) {
  return { isError: result.isError === true, text: result.content.map((c) => c.text).join('') };
}

async function runCalls(url, token, headers) {
  const calls = await readStdin();
  const { client, transport } = await connect(url, token, headers);
  console.log(JSON.stringify({
    serverInfo: client.getServerVersion(),
    instructions: client.getInstructions(),
    protocolVersion: transport.protocolVersion ?? null,
  }));
  for (const call of calls) {
    try {
      let value;
      if (call.op === 'listTools') value = await client.listTools();
      else if (call.op === 'ping') value = await client.ping();
      else if (call.op === 'callTool') value = toolText(await client.callTool({ name: call.name, arguments: call.arguments }));
      else if (call.op === 'request') {
        const req = { method: call.method };
        if (call.params !== undefined) req.params = call.params;
        value = toolText(await client.request(req, CallToolResultSchema));
      } else throw new Error(`unknown op ${call.op}`);
      console.log(JSON.stringify({ ok: true, value }));
    } catch (e) {
      console.log(JSON.stringify({ ok: false, error: String(e?.message ?? e) }));
    }
  }
  await client.close();
}

async function runLoad(url, prefix, count) {
  const expected = await readStdin();
  let calls = 0, failed = 0, finished = 0, started = 0;
  const errors = [];
  let allStarted;
  const everyoneStarted = new Promise((resolve) => { allStarted = resolve; });
  const one = async (i) => {
    const { client } = await connect(url, prefix + i);
    for (let round = 0; round < expected.rounds; round++) {
      for (const c of expected.calls) {
        try {
          const got = toolText(await client.callTool({ name: c.name, arguments: c.arguments }));
          if (got.isError || got.text !== c.text) {
            failed++;
            if (errors.length < 5) errors.push(got.text.slice(0, 200));
          }
        } catch (e) {
          failed++;
          if (errors.length < 5) errors.push(String(e?.message ?? e));
        }
        calls++;
      }
      if (round === 0 && ++started === count) allStarted();
    }
    finished++;
    await client.close();
  };
  const clients = [];
  for (let i = 0; i < count; i++) clients.push(one(i));
  await everyoneStarted;
  const { client: pinger } = await connect(url, prefix + 'ping');
  let ping = null;
  try {
    ping = await pinger.ping();
  } catch (e) {
    errors.push(String(e?.message ?? e));
  }
  const pingWhileRunning = finished < count;
  await Promise.all(clients);
  await pinger.close();
  console.log(JSON.stringify({ calls, failed, ping, pingWhileRunning, errors }));
}

const [mode, url, a, b] = process.argv.slice(2);
if (mode === 'calls') await runCalls(url, a);
else if (mode === 'config') {
  const config = JSON.parse(fs.readFileSync(url, 'utf8'));
  const server = (config.mcpServers ?? config.mcp).distant;
  await runCalls(server.url, null, server.headers);
}
else if (mode === 'load') await runLoad(url, a, Number(b));
else {
  console.error('usage: sdk_client.mjs calls URL TOKEN | config FILE | load URL PREFIX N');
  process.exit(2);
}
