// A loopback OAuth 2.0 authorization server of ours, with a protected MCP front:
//   node auth-server.mjs <upstream MCP URL>
// Serves the protected-resource and authorization-server metadata, a /token endpoint (code and
// refresh_token grants), and /mcp, which demands a valid bearer token and then passes the
// request on to the upstream MCP server. Prints "QC_LISTENING <port>" on standard error.
//   POST /control {"mode": "ok"|"no-refresh"|"invalid_grant"|"drop", "expiresIn": n|null, "valid": [...]}
//   GET /grants   the token requests received, in order
import http from "node:http";

const upstream = new URL(process.argv[2]);
const state = { mode: "ok", expiresIn: 3600, valid: new Set(), grants: [], n: 0 };

function json(res, status, body, headers = {}) {
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((done) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => done(Buffer.concat(parts)));
  });
}

const server = http.createServer(async (req, res) => {
  const origin = `http://${req.headers.host}`;
  const url = new URL(req.url, origin);
  if (url.pathname.startsWith("/.well-known/oauth-protected-resource")) {
    return json(res, 200, { resource: `${origin}/mcp`, authorization_servers: [origin] });
  }
  if (url.pathname === "/.well-known/oauth-authorization-server") {
    return json(res, 200, { issuer: origin, token_endpoint: `${origin}/token`, response_types_supported: ["code"] });
  }
  if (url.pathname === "/control" && req.method === "POST") {
    const c = JSON.parse((await readBody(req)).toString() || "{}");
    if (c.mode) state.mode = c.mode;
    if ("expiresIn" in c) state.expiresIn = c.expiresIn;
    if (c.valid) state.valid = new Set(c.valid);
    return json(res, 200, {});
  }
  if (url.pathname === "/grants") return json(res, 200, state.grants);
  if (url.pathname === "/token" && req.method === "POST") {
    const form = Object.fromEntries(new URLSearchParams((await readBody(req)).toString()));
    state.grants.push(form);
    if (state.mode === "drop") return req.socket.destroy();
    if (state.mode === "invalid_grant") return json(res, 400, { error: "invalid_grant" });
    state.n += 1;
    const access = `at-${state.n}`;
    state.valid.add(access);
    const body = { access_token: access, token_type: "Bearer" };
    if (state.expiresIn !== null) body.expires_in = state.expiresIn;
    if (state.mode !== "no-refresh") body.refresh_token = `rt-${state.n}`;
    return json(res, 200, body);
  }
  if (url.pathname === "/mcp") {
    const auth = req.headers.authorization || "";
    if (!auth.startsWith("Bearer ") || !state.valid.has(auth.slice(7))) {
      return json(res, 401, { error: "invalid_token" }, { "WWW-Authenticate": `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp"` });
    }
    const body = await readBody(req);
    const headers = { ...req.headers, host: upstream.host };
    delete headers.authorization;
    const forward = http.request(upstream, { method: req.method, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    forward.on("error", () => json(res, 502, { error: "upstream" }));
    forward.end(body);
    return;
  }
  json(res, 404, { error: "not_found" });
});

server.listen(0, "127.0.0.1", () => process.stderr.write(`QC_LISTENING ${server.address().port}\n`));
