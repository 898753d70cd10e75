// The benchmark's baseline: the SDK's own client calling "echo" on server-everything.
//   node bench-client.mjs stdio <calls>            spawns server-everything over stdio
//   node bench-client.mjs http <url> <calls>       streamable HTTP to a running server
//   node bench-client.mjs stdio-listed <calls>     over stdio, each call preceded by a fresh
//                                                  tools/list (what the host's call_tool sends)
// Prints one line: "<milliseconds per call>" over the timed calls (after a warm-up of 20).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const everything = path.join(here, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const [mode, a, b] = process.argv.slice(2);
const calls = Number(mode === "http" ? b : a);
const transport =
  mode !== "http"
    ? new StdioClientTransport({ command: process.execPath, args: [everything, "stdio"], stderr: "ignore" })
    : new StreamableHTTPClientTransport(new URL(a));
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
const echo = () => client.callTool({ name: "echo", arguments: { message: "ping" } });
const call =
  mode === "stdio-listed"
    ? async () => {
        const { tools } = await client.listTools();
        if (!tools.some((t) => t.name === "echo")) throw new Error("no echo tool");
        return echo();
      }
    : echo;
for (let i = 0; i < 20; i++) await call();
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) await call();
const ms = Number(process.hrtime.bigint() - start) / 1e6;
console.log((ms / calls).toFixed(4));
await client.close();
process.exit(0);
