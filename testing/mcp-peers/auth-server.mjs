// A loopback OAuth 2.0 authorization server of ours, with a protected MCP front:
//   node auth-server.mjs <upstream MCP URL>
// Serves the protected-resource and authorization-server metadata, a /token endpoint (code and
// refresh_token grants), and /mcp, which demands a valid bearer token and then passes the
// request on to the upstream MCP server. Prints "QC_LISTENING <port>" on standard error.
// The browser sign-in: /register (dynamic client registration, RFC 7591) and /authorize, which
// answers at once with a 302 to the registered redirect URI carrying a code and the state, after
// checking the PKCE S256 challenge and the `resource` indicator; the code grant checks the
// verifier, the client, the redirect URI and the resource, and each code is good once.
//   POST /control {"mode": "ok"|"no-refresh"|"invalid_grant"|"drop", "expiresIn": n|null, "valid": [...],
//                  "registration": "on"|"off"|"refuse", "s256": bool, "resource": text|null,
//                  "authorize": "approve"|"deny"|"tamper-state"}
//   GET /grants           the token requests received, in order
//   GET /registrations    the registration requests received, in order
//   GET /authorizations   the authorization requests received (their query), in order
import crypto from "node:crypto";
import http from "node:http";

const upstream = new URL(process.argv[2]);
const state = {
  mode: "ok",
  expiresIn: 3600,
  valid: new Set(),
  grants: [],
  n: 0,
  registration: "on",
  s256: true,
  resource: null,
  authorize: "approve",
  clients: new Map(),
  codes: new Map(),
  registrations: [],
  authorizations: [],
};

function s256(verifier) {
  return crypto.createHash("sha256").update(verifier).digest("base64url");
}

function redirectTo(res, target, params) {
  const u = new URL(target);
  for (const [k, v] of Object.entries(params)) u.searchParams.set(k, v);
  res.writeHead(302, { Location: u.toString() });
  res.end();
}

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
    return json(res, 200, { resource: state.resource ?? `${origin}/mcp`, authorization_servers: [origin] });
  }
  if (url.pathname === "/.well-known/oauth-authorization-server") {
    const meta = {
      issuer: origin,
      authorization_endpoint: `${origin}/authorize`,
      token_endpoint: `${origin}/token`,
      response_types_supported: ["code"],
      grant_types_supported: ["authorization_code", "refresh_token"],
      token_endpoint_auth_methods_supported: ["none"],
      code_challenge_methods_supported: state.s256 ? ["S256"] : ["plain"],
    };
    if (state.registration !== "off") meta.registration_endpoint = `${origin}/register`;
    return json(res, 200, meta);
  }
  if (url.pathname === "/control" && req.method === "POST") {
    const c = JSON.parse((await readBody(req)).toString() || "{}");
    if (c.mode) state.mode = c.mode;
    if ("expiresIn" in c) state.expiresIn = c.expiresIn;
    if (c.valid) state.valid = new Set(c.valid);
    if (c.registration) state.registration = c.registration;
    if ("s256" in c) state.s256 = c.s256;
    if ("resource" in c) state.resource = c.resource;
    if (c.authorize) state.authorize = c.authorize;
    return json(res, 200, {});
  }
  if (url.pathname === "/grants") return json(res, 200, state.grants);
  if (url.pathname === "/registrations") return json(res, 200, state.registrations);
  if (url.pathname === "/authorizations") return json(res, 200, state.authorizations);
  if (url.pathname === "/register" && req.method === "POST") {
    let body;
    try {
      body = JSON.parse((await readBody(req)).toString());
    } catch {
      return json(res, 400, { error: "invalid_client_metadata" });
    }
    state.registrations.push(body);
    if (state.registration !== "on") return json(res, 400, { error: "invalid_client_metadata" });
    const uris = body.redirect_uris;
    if (!Array.isArray(uris) || uris.length === 0 || body.token_endpoint_auth_method !== "none")
      return json(res, 400, { error: "invalid_client_metadata" });
    const clientId = `client-${state.clients.size + 1}`;
    state.clients.set(clientId, { redirectUris: uris });
    return json(res, 201, { ...body, client_id: clientId });
  }
  if (url.pathname === "/authorize") {
    const q = Object.fromEntries(url.searchParams);
    state.authorizations.push(q);
    const client = state.clients.get(q.client_id);
    if (!client || !client.redirectUris.includes(q.redirect_uri)) return json(res, 400, { error: "invalid_client" });
    const fail = (why) => redirectTo(res, q.redirect_uri, { error: "invalid_request", error_description: why, state: q.state ?? "" });
    if (q.response_type !== "code") return fail("response_type must be code");
    if (q.code_challenge_method !== "S256" || !q.code_challenge) return fail("an S256 code challenge is required");
    if (q.resource !== `${origin}/mcp`) return fail("resource must name this server");
    if (state.authorize === "deny") return redirectTo(res, q.redirect_uri, { error: "access_denied", error_description: "User denied", state: q.state });
    const code = crypto.randomBytes(16).toString("hex");
    state.codes.set(code, { clientId: q.client_id, redirectUri: q.redirect_uri, challenge: q.code_challenge, resource: q.resource });
    const sent = state.authorize === "tamper-state" ? `${q.state}x` : q.state;
    return redirectTo(res, q.redirect_uri, { code, state: sent });
  }
  if (url.pathname === "/token" && req.method === "POST") {
    const form = Object.fromEntries(new URLSearchParams((await readBody(req)).toString()));
    state.grants.push(form);
    if (state.mode === "drop") return req.socket.destroy();
    if (state.mode === "invalid_grant") return json(res, 400, { error: "invalid_grant" });
    if (form.grant_type === "authorization_code") {
      const issued = state.codes.get(form.code);
      state.codes.delete(form.code);
      if (!issued) return json(res, 400, { error: "invalid_grant", error_description: "unknown or used code" });
      if (issued.clientId !== form.client_id || issued.redirectUri !== form.redirect_uri)
        return json(res, 400, { error: "invalid_grant", error_description: "client or redirect_uri differs" });
      if (!form.code_verifier || s256(form.code_verifier) !== issued.challenge)
        return json(res, 400, { error: "invalid_grant", error_description: "code_verifier does not match" });
      if (form.resource !== issued.resource) return json(res, 400, { error: "invalid_target" });
    }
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
