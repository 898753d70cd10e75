// Scripted MCP servers over stdio, built on the SDK, for the client's tests:
//   node fake-server.mjs <mode>
//   paging      tools/list in three pages (2 + 2 + 1 tools); tool "echo"
//   silent      reads its input and never answers
//   stderr      writes 100 KB to standard error, then exits before any answer
//   no-close    a normal server that keeps running when its input ends
//   env         tool "env" answers argv and the environment variables named in QC_FAKE_ENV_KEYS
//   plain       a normal server with tool "echo"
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
