// Scripted MCP servers over stdio, built on the SDK, for the client's tests:
//   node fake-server.mjs <mode>
//   paging      tools/list in three pages (2 + 2 + 1 tools); tool "echo"
//   silent      reads its input and never answers
//   stderr      writes 100 KB to standard error, then exits before any answer
//   no-close    a normal server that keeps running when its input ends
//   env         tool "env" answers argv and the environment variables named in QC_FAKE_ENV_KEYS
//   plain       a normal server with tool "echo"
//   calls       tools "echo" (answers "<QC_FAKE_NAME>: <message>"), "slow" (answers after
//               arguments.ms, 60000 by default; writes QC_FAKE_SLOW_MARK, when set, as it begins), "fail" (a result with isError true, structured
//               content and _meta) and "throw" (a JSON-RPC error naming QC_FAKE_NAME)
//   list-error  tools/list fails with a JSON-RPC error
//   slow-list   tools/list answers after QC_FAKE_LIST_DELAY_MS (6000 by default); tool "echo"
//   bridge <v>  a browser bridge with "ping" and "browser_snapshot", scripted by the variant <v>:
//               pong, ping-down, ping-error-result, ping-other, ping-throws, snapshot-tab,
//               snapshot-down, snapshot-throws, none (see bridgeTools below)
// QC_FAKE_MARK_FILE, when set, gets the process id written into it at start.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import fs from "node:fs";

const mode = process.argv[2] || "plain";
if (process.env.QC_FAKE_MARK_FILE) fs.writeFileSync(process.env.QC_FAKE_MARK_FILE, String(process.pid));

if (mode === "silent") {
  process.stdin.on("data", () => {});
  setInterval(() => {}, 1 << 30);
} else if (mode === "stderr") {
  const line = "x".repeat(99) + "\n";
  let text = "";
  for (let i = 0; i < 1000; i++) text += String(i).padStart(5, "0") + line.slice(5);
  process.stderr.write(text + "LAST-LINE\n", () => process.exit(3));
} else if (mode === "calls" || mode === "list-error" || mode === "slow-list" || mode === "bridge") {
  await scripted(mode, process.argv[3] || "");
} else {
  const tool = (name) => ({ name, description: `tool ${name}`, inputSchema: { type: "object", properties: {} } });
  const pages = [[tool("t1"), tool("t2")], [tool("t3"), tool("t4")], [tool("echo")]];
  const server = new Server({ name: `fake-${mode}`, version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    if (mode !== "paging") return { tools: [tool("echo"), tool("env")] };
    const page = Number(request.params?.cursor ?? "0");
    const result = { tools: pages[page] };
    if (page + 1 < pages.length) result.nextCursor = String(page + 1);
    return result;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    if (request.params.name === "env") {
      const keys = (process.env.QC_FAKE_ENV_KEYS || "").split(",").filter(Boolean);
      const env = Object.fromEntries(keys.map((k) => [k, process.env[k] ?? null]));
      return { content: [{ type: "text", text: JSON.stringify({ argv: process.argv.slice(2), env, cwd: process.cwd() }) }] };
    }
    return { content: [{ type: "text", text: `Echo: ${request.params.arguments?.message ?? ""}` }] };
  });
  await server.connect(new StdioServerTransport());
  if (mode === "no-close") {
    process.stdin.on("end", () => {});
    setInterval(() => {}, 1 << 30);
  }
}

function textResult(text, isError = false) {
  const result = { content: [{ type: "text", text }] };
  if (isError) result.isError = true;
  return result;
}

// The bridge's variants: which tools it lists, and what each answers (a result, or a thrown error).
function bridgeTools(variant) {
  const pong = () => textResult("pong");
  const snapshotOk = () => textResult("- document: Example page");
  const table = {
    pong: { ping: pong, browser_snapshot: snapshotOk },
    "ping-down": { ping: () => textResult("Extension NOT CONNECTED", true), browser_snapshot: snapshotOk },
    "ping-error-result": { ping: () => textResult("ping handler crashed", true), browser_snapshot: snapshotOk },
    "ping-other": { ping: () => textResult("hello"), browser_snapshot: snapshotOk },
    "ping-throws": {
      ping: () => {
        throw new Error("ping handler exploded");
      },
      browser_snapshot: snapshotOk,
    },
    "snapshot-tab": { browser_snapshot: () => textResult("No tab is selected; open a page first", true) },
    "snapshot-down": { browser_snapshot: () => textResult("The browser is not connected", true) },
    "snapshot-throws": {
      browser_snapshot: () => {
        throw new Error("snapshot failed");
      },
    },
    none: {},
  };
  return table[variant] ?? {};
}

async function scripted(mode, variant) {
  const name = process.env.QC_FAKE_NAME || "fake";
  const tool = (n) => ({ name: n, description: `tool ${n}`, inputSchema: { type: "object", properties: {} } });
  const handlers =
    mode === "bridge"
      ? bridgeTools(variant)
      : {
          echo: (args) => textResult(`${name}: ${args?.message ?? ""}`),
          slow: (args) => {
            if (process.env.QC_FAKE_SLOW_MARK) fs.writeFileSync(process.env.QC_FAKE_SLOW_MARK, "started");
            return new Promise((done) => setTimeout(() => done(textResult(`${name}: slow done`)), Number(args?.ms ?? 60000)));
          },
          fail: () => ({
            content: [{ type: "text", text: `${name}: it failed` }],
            isError: true,
            structuredContent: { code: 7 },
            _meta: { origin: name },
          }),
          throw: () => {
            throw new Error(`${name} threw`);
          },
        };
  const server = new Server({ name: `fake-${mode}`, version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => {
    if (mode === "list-error") throw new Error("listing broke");
    if (mode === "slow-list") {
      const ms = Number(process.env.QC_FAKE_LIST_DELAY_MS ?? 6000);
      await new Promise((done) => setTimeout(done, ms));
    }
    return { tools: Object.keys(handlers).map(tool) };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const handler = handlers[request.params.name];
    if (!handler) throw new Error(`Tool ${request.params.name} not found`);
    return handler(request.params.arguments);
  });
  await server.connect(new StdioServerTransport());
}
