// A llama-server for tests with a real llama.cpp engine underneath (node-llama-cpp's prebuilt
// CPU build). It takes llama-server's command line, serves one model on one slot, and answers
// /health, /props, /completion, /v1/chat/completions and /v1/models the way llama.cpp's server
// does, checking the API key on every route but the health and model listings.
//
// Sampling runs on the engine itself (temperature, top-k, top-p, min-p, seed, GBNF grammar), so
// what comes back is real generated text; with the tiny test model it is random words.

import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import {fileURLToPath} from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const engineVersion = JSON.parse(fs.readFileSync(path.join(here, "package.json"), "utf8")).dependencies["node-llama-cpp"];
// The build number that --version reports: llama-server prints "version: <build> (<commit>)", and
// a backend folder's version.txt is checked against it.
const buildNumber = /^\d+$/.test(process.env.QC_LLAMA_ENGINE_BUILD ?? "") ? process.env.QC_LLAMA_ENGINE_BUILD : "1";
const buildInfo = `b${buildNumber}-node-llama-cpp-${engineVersion}`;

function log(message) {
  process.stderr.write(`${message}\n`);
}

function fail(message) {
  log(`error: ${message}`);
  process.exit(1);
}

// ---- command line ---------------------------------------------------------------------------

// Flags that llama-server knows and this server takes without acting on them, with whether they
// take a value. Anything else is refused as llama-server refuses it.
const ignoredFlags = new Map([
  ["-ngl", true], ["--n-gpu-layers", true], ["--gpu-layers", true],
  ["-np", true], ["--parallel", true], ["-b", true], ["--batch-size", true],
  ["-ub", true], ["--ubatch-size", true], ["-fa", true], ["--flash-attn", true],
  ["-ctk", true], ["--cache-type-k", true], ["-ctv", true], ["--cache-type-v", true],
  ["-a", true], ["--alias", true], ["--chat-template", true], ["--chat-template-file", true],
  ["--rope-scaling", true], ["--rope-freq-base", true], ["--rope-freq-scale", true],
  ["--reasoning-format", true], ["--reasoning-budget", true],
  ["-dev", true], ["--device", true], ["-sm", true], ["--split-mode", true],
  ["-mg", true], ["--main-gpu", true], ["-ts", true], ["--tensor-split", true],
  ["-ot", true], ["--override-tensor", true], ["-md", true], ["--model-draft", true],
  ["--draft-max", true], ["--draft-min", true], ["--draft-p-min", true], ["-ngld", true], ["--n-gpu-layers-draft", true],
  ["-to", true], ["--timeout", true], ["-tb", true], ["--threads-batch", true],
  ["-s", true], ["--seed", true], ["--keep", true], ["--pooling", true], ["--log-file", true],
  ["--slot-save-path", true], ["--threads-http", true], ["-n", true], ["--n-predict", true],
  ["--temp", true], ["--top-k", true], ["--top-p", true], ["--min-p", true], ["--repeat-penalty", true],
  ["--cache-reuse", true], ["--numa", true], ["--prio", true], ["-lv", true], ["--verbosity", true],
  ["--jinja", false], ["--no-jinja", false], ["--no-webui", false], ["-cb", false], ["--cont-batching", false],
  ["-nocb", false], ["--no-cont-batching", false], ["--no-mmap", false], ["--mlock", false], ["--metrics", false],
  ["-v", false], ["--verbose", false], ["--log-disable", false], ["--no-warmup", false], ["--swa-full", false],
  ["--kv-unified", false], ["--no-context-shift", false], ["--context-shift", false], ["--slots", false],
  ["--no-slots", false], ["--props", false], ["-fit", false], ["--no-kv-offload", false], ["-nkvo", false],
]);

function usage() {
  return [
    "usage: llama-server -m <model.gguf> [--host <addr>] [--port <port>] [--api-key <key>[,<key>...]]",
    "                    [--api-key-file <file>] [-c <ctx>] [-t <threads>] [--embedding] [--mmproj <file>]",
    "                    [--version] [-h]",
    "A llama-server for tests on node-llama-cpp's llama.cpp engine; other llama-server flags are",
    "accepted and ignored.",
  ].join("\n");
}

function parseArgs(argv) {
  const o = {model: null, host: "127.0.0.1", port: 8080, apiKeys: [], ctx: 4096, threads: 1, embedding: false, mmproj: null};
  const value = (i, flag) => {
    if (i + 1 >= argv.length) fail(`expected value for argument: ${flag}`);
    return argv[i + 1];
  };
  const integer = (text, flag, min, max) => {
    if (!/^-?\d+$/.test(text)) fail(`invalid value for ${flag}: ${text}`);
    const n = Number(text);
    if (n < min || n > max) fail(`invalid value for ${flag}: ${text}`);
    return n;
  };
  for (let i = 0; i < argv.length; ++i) {
    const flag = argv[i];
    switch (flag) {
      case "-h": case "--help": case "--usage":
        process.stdout.write(`${usage()}\n`);
        process.exit(0);
      case "--version":
        // llama-server prints these on standard error.
        log(`version: ${buildNumber} (node-llama-cpp-${engineVersion})`);
        log(`built with node ${process.version} for ${process.arch}-${process.platform}`);
        process.exit(0);
      case "-m": case "--model": o.model = value(i++, flag); break;
      case "--host": o.host = value(i++, flag); break;
      case "--port": o.port = integer(value(i++, flag), flag, 0, 65535); break;
      case "--api-key": o.apiKeys.push(...value(i++, flag).split(",").filter((k) => k !== "")); break;
      case "--api-key-file": {
        const file = value(i++, flag);
        let text;
        try {
          text = fs.readFileSync(file, "utf8");
        } catch (e) {
          fail(`failed to open api key file: ${file}: ${e.message}`);
        }
        o.apiKeys.push(...text.split(/\r?\n/).map((k) => k.trim()).filter((k) => k !== ""));
        break;
      }
      case "-c": case "--ctx-size": o.ctx = integer(value(i++, flag), flag, 0, 1 << 24); break;
      case "-t": case "--threads": o.threads = integer(value(i++, flag), flag, -1, 1024); break;
      case "--embedding": case "--embeddings": o.embedding = true; break;
      case "--mmproj": o.mmproj = value(i++, flag); break;
      default:
        if (!ignoredFlags.has(flag)) fail(`invalid argument: ${flag}`);
        if (ignoredFlags.get(flag)) value(i++, flag);
    }
  }
  if (!o.model) fail("no model given (-m <file>)");
  if (o.threads <= 0) o.threads = 1;
  return o;
}

const opts = parseArgs(process.argv.slice(2));
if (opts.embedding) fail("--embedding is not served by this test engine");
if (opts.mmproj) fail("--mmproj is not served by this test engine");

// ---- the engine ---------------------------------------------------------------------------------

let llama = null;
let model = null;
let context = null;
let sequence = null;
let ctxSize = 0;
let loadError = null;
let nlc = null;

async function loadEngine() {
  nlc = await import(path.join(here, "node_modules", "node-llama-cpp", "dist", "index.js"));
  llama = await nlc.getLlama({
    build: "never",
    gpu: false,
    skipDownload: true,
    progressLogs: false,
    maxThreads: opts.threads,
    logLevel: nlc.LlamaLogLevel.warn,
    logger: (level, message) => log(`llama: ${String(message).trimEnd()}`),
  });
  model = await llama.loadModel({modelPath: path.resolve(opts.model), gpuLayers: 0});
  const trained = model.trainContextSize;
  context = await model.createContext({
    contextSize: opts.ctx > 0 ? opts.ctx : trained,
    sequences: 1,
    threads: {ideal: opts.threads, min: 1},
  });
  ctxSize = context.contextSize;
  sequence = context.getSequence();
}

const modelAlias = path.basename(opts.model);
const defaults = {temperature: 0.8, top_k: 40, top_p: 0.95, min_p: 0.05, n_predict: -1};

// One slot: requests take turns.
let queue = Promise.resolve();
function onSlot(job) {
  const run = queue.then(job, job);
  queue = run.catch(() => {});
  return run;
}

class ApiError extends Error {
  constructor(status, message, type) {
    super(message);
    this.status = status;
    this.type = type;
  }
}
const badRequest = (message) => new ApiError(400, message, "invalid_request_error");

const grammarCache = new Map();
async function grammarFor(text) {
  if (grammarCache.has(text)) return grammarCache.get(text);
  let grammar;
  try {
    grammar = await llama.createGrammar({grammar: text});
  } catch {
    throw badRequest("Failed to parse grammar");
  }
  grammarCache.set(text, grammar);
  return grammar;
}

async function schemaGrammar(schema) {
  try {
    return await llama.createGrammarForJsonSchema(schema);
  } catch (e) {
    throw badRequest(`Failed to convert the JSON schema to a grammar: ${e.message}`);
  }
}

function numberParam(body, key, fallback) {
  const v = body[key];
  if (v === undefined || v === null) return fallback;
  if (typeof v !== "number" || !Number.isFinite(v)) throw badRequest(`"${key}" must be a number`);
  return v;
}

function samplingFrom(body) {
  const seed = numberParam(body, "seed", -1);
  return {
    temperature: Math.max(0, numberParam(body, "temperature", defaults.temperature)),
    topK: Math.max(0, Math.trunc(numberParam(body, "top_k", defaults.top_k))),
    topP: numberParam(body, "top_p", defaults.top_p),
    minP: numberParam(body, "min_p", defaults.min_p),
    // -1 (and llama.cpp's 0xFFFFFFFF) mean a random seed.
    seed: seed < 0 || seed >= 0xffffffff ? crypto.randomInt(0, 0x7fffffff) : Math.trunc(seed),
  };
}

function stopsFrom(body) {
  const s = body.stop;
  if (s === undefined || s === null) return [];
  if (typeof s === "string") return s === "" ? [] : [s];
  if (!Array.isArray(s) || s.some((w) => typeof w !== "string")) throw badRequest('"stop" must be a text or a list of texts');
  return s.filter((w) => w !== "");
}

function tokenizePrompt(prompt) {
  const pieces = Array.isArray(prompt) ? prompt : [prompt];
  const tokens = [];
  const addBos = model.fileInfo?.metadata?.tokenizer?.ggml?.add_bos_token === true && model.tokens.bos != null;
  if (addBos) tokens.push(model.tokens.bos);
  for (const p of pieces) {
    if (typeof p === "string") tokens.push(...model.tokenize(p, true));
    else if (Number.isInteger(p) && p >= 0) tokens.push(p);
    else throw badRequest('"prompt" must be a text, a list of token ids, or a mix of both');
  }
  return tokens;
}

// The length of the longest tail of `text` that begins one of the stop words: text held back
// while it may still turn into a stop word.
function partialStopLength(text, stops) {
  let held = 0;
  for (const w of stops)
    for (let n = Math.min(w.length - 1, text.length); n > held; --n)
      if (text.endsWith(w.slice(0, n))) {
        held = n;
        break;
      }
  return held;
}

// llama-server refuses a prompt that does not fit before it answers, also for a stream.
function checkContext(promptTokens) {
  if (promptTokens.length >= ctxSize)
    throw new ApiError(400, `the request exceeds the available context size (${promptTokens.length} >= ${ctxSize}), try increasing it`, "exceed_context_size_error");
}

// Generates on the slot. `onText(piece)` gets every new piece of text as soon as it is known to be
// final (not part of a stop word, not half a UTF-8 character).
async function generate({promptTokens, nPredict, sampling, grammar, stops, onText, aborted}) {
  if (promptTokens.length === 0) throw badRequest("the prompt is empty");
  checkContext(promptTokens);
  const room = ctxSize - promptTokens.length;
  const limit = nPredict < 0 ? room : Math.min(nPredict, room);

  await sequence.clearHistory();
  const started = performance.now();
  let firstAt = null;
  const generated = [];
  let text = "";
  let emitted = 0;
  let stopType = "limit";
  let stoppingWord = "";
  const grammarEvaluationState = grammar ? new nlc.LlamaGrammarEvaluationState({model, grammar}) : undefined;

  if (limit > 0) {
    for await (const token of sequence.evaluate(promptTokens, {...sampling, grammarEvaluationState, yieldEogToken: true})) {
      firstAt ??= performance.now();
      if (model.isEogToken(token)) {
        stopType = "eos";
        break;
      }
      generated.push(token);
      text = model.detokenize(generated);
      let final = text.length;
      let hit = -1;
      for (const w of stops) {
        const at = text.indexOf(w, Math.max(0, emitted - w.length));
        if (at >= 0 && (hit < 0 || at < hit)) {
          hit = at;
          stoppingWord = w;
        }
      }
      if (hit >= 0) {
        text = text.slice(0, hit);
        stopType = "word";
        final = hit;
      } else {
        final -= partialStopLength(text, stops);
        while (final > emitted && text.charCodeAt(final - 1) === 0xfffd) --final;  // half a character
      }
      if (final > emitted) {
        onText?.(text.slice(emitted, final));
        emitted = final;
      }
      if (stopType === "word" || generated.length >= limit || aborted()) break;
    }
  }
  if (emitted < text.length) onText?.(text.slice(emitted));
  const ended = performance.now();
  firstAt ??= ended;
  const promptMs = firstAt - started;
  const predictedMs = ended - firstAt;
  return {
    text,
    stopType,
    stoppingWord,
    tokensPredicted: generated.length,
    tokensEvaluated: promptTokens.length,
    truncated: false,
    timings: {
      prompt_n: promptTokens.length,
      prompt_ms: promptMs,
      prompt_per_token_ms: promptMs / promptTokens.length,
      prompt_per_second: promptMs > 0 ? (promptTokens.length * 1000) / promptMs : 0,
      predicted_n: generated.length,
      predicted_ms: predictedMs,
      predicted_per_token_ms: generated.length ? predictedMs / generated.length : 0,
      predicted_per_second: predictedMs > 0 ? (generated.length * 1000) / predictedMs : 0,
    },
  };
}

// ---- HTTP ------------------------------------------------------------------------------------

function sendJson(res, status, value) {
  if (res.headersSent) return;
  const body = JSON.stringify(value);
  res.writeHead(status, {"Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(body)});
  res.end(body);
}

function sendError(res, status, message, type) {
  sendJson(res, status, {error: {code: status, message, type}});
}

function startEvents(res) {
  res.writeHead(200, {"Content-Type": "text/event-stream", "Cache-Control": "no-cache", Connection: "keep-alive"});
  res.flushHeaders();
}

function event(res, value) {
  res.write(`data: ${typeof value === "string" ? value : JSON.stringify(value)}\n\n`);
}

async function readJson(req) {
  const chunks = [];
  let size = 0;
  for await (const c of req) {
    size += c.length;
    if (size > 64 * 1024 * 1024) throw new ApiError(413, "the request body is too large", "invalid_request_error");
    chunks.push(c);
  }
  const text = Buffer.concat(chunks).toString("utf8");
  try {
    const v = JSON.parse(text);
    if (v === null || typeof v !== "object" || Array.isArray(v)) throw new Error("not an object");
    return v;
  } catch {
    throw badRequest("the request body is not a JSON object");
  }
}

function authorised(req) {
  if (opts.apiKeys.length === 0) return true;
  const auth = req.headers.authorization ?? "";
  const given = auth.startsWith("Bearer ") ? auth.slice(7) : req.headers["x-api-key"] ?? "";
  return opts.apiKeys.some((k) => k.length === given.length && crypto.timingSafeEqual(Buffer.from(k), Buffer.from(given)));
}

function generationSettings(sampling, nPredict, stops) {
  return {
    n_ctx: ctxSize,
    n_predict: nPredict,
    model: modelAlias,
    seed: sampling?.seed ?? -1,
    temperature: sampling?.temperature ?? defaults.temperature,
    top_k: sampling?.topK ?? defaults.top_k,
    top_p: sampling?.topP ?? defaults.top_p,
    min_p: sampling?.minP ?? defaults.min_p,
    stop: stops ?? [],
  };
}

function props() {
  return {
    default_generation_settings: {
      id: 0,
      id_task: -1,
      n_ctx: ctxSize,
      speculative: false,
      is_processing: false,
      params: generationSettings(null, defaults.n_predict, []),
    },
    total_slots: 1,
    model_path: opts.model,
    modalities: {vision: false, audio: false},
    chat_template: model.fileInfo?.metadata?.tokenizer?.chat_template ?? "",
    bos_token: model.tokens.bosString ?? "",
    eos_token: model.tokens.eosString ?? "",
    build_info: buildInfo,
  };
}

function modelsList() {
  return {
    object: "list",
    data: [{id: modelAlias, object: "model", created: Math.floor(Date.now() / 1000), owned_by: "llamacpp",
      meta: {n_ctx_train: model.trainContextSize, size: model.size}}],
  };
}

function watchClose(req, res) {
  let closed = false;
  res.on("close", () => {
    closed = true;
  });
  return () => closed;
}

async function completion(req, res, body) {
  if (body.prompt === undefined) throw badRequest('"prompt" is required');
  const sampling = samplingFrom(body);
  const nPredict = Math.trunc(numberParam(body, "n_predict", numberParam(body, "max_tokens", defaults.n_predict)));
  const stops = stopsFrom(body);
  let grammar = null;
  if (typeof body.grammar === "string" && body.grammar.trim() !== "") grammar = await grammarFor(body.grammar);
  else if (body.json_schema && typeof body.json_schema === "object") grammar = await schemaGrammar(body.json_schema);
  const promptTokens = tokenizePrompt(body.prompt);
  const stream = body.stream === true;
  const aborted = watchClose(req, res);
  const finalRecord = (r) => ({
    index: 0,
    content: stream ? "" : r.text,
    tokens: [],
    id_slot: 0,
    stop: true,
    model: modelAlias,
    tokens_predicted: r.tokensPredicted,
    tokens_evaluated: r.tokensEvaluated,
    generation_settings: generationSettings(sampling, nPredict, stops),
    prompt: typeof body.prompt === "string" ? body.prompt : model.detokenize(promptTokens),
    has_new_line: r.text.includes("\n"),
    truncated: r.truncated,
    stop_type: r.stopType,
    stopping_word: r.stoppingWord,
    tokens_cached: r.tokensEvaluated + r.tokensPredicted,
    timings: r.timings,
  });
  await onSlot(async () => {
    if (!stream) {
      const r = await generate({promptTokens, nPredict, sampling, grammar, stops, aborted});
      sendJson(res, 200, finalRecord(r));
      return;
    }
    let started = false;
    let predicted = 0;
    const r = await generate({
      promptTokens, nPredict, sampling, grammar, stops, aborted,
      onText: (piece) => {
        if (!started) {
          startEvents(res);
          started = true;
        }
        event(res, {index: 0, content: piece, tokens: [], stop: false, id_slot: -1, tokens_predicted: ++predicted, tokens_evaluated: promptTokens.length});
      },
    });
    if (!started) startEvents(res);
    event(res, finalRecord(r));
    res.end();
  });
}

// llama.cpp's fallback template when a model brings none.
function chatml(messages) {
  let prompt = "";
  for (const m of messages) prompt += `<|im_start|>${m.role}\n${m.content}<|im_end|>\n`;
  return `${prompt}<|im_start|>assistant\n`;
}

function messageText(content) {
  if (typeof content === "string") return content;
  if (content === null || content === undefined) return "";
  if (Array.isArray(content)) {
    return content.map((part) => {
      if (part?.type === "text" && typeof part.text === "string") return part.text;
      throw badRequest("only text content parts are supported");
    }).join("");
  }
  throw badRequest('"content" must be a text or a list of content parts');
}

async function chatCompletion(req, res, body) {
  if (!Array.isArray(body.messages) || body.messages.length === 0) throw badRequest('"messages" must be a non-empty list');
  const messages = body.messages.map((m) => {
    if (m === null || typeof m !== "object" || typeof m.role !== "string") throw badRequest("every message needs a role");
    return {role: m.role, content: messageText(m.content)};
  });
  if (body.n !== undefined && body.n !== 1) throw badRequest("Only one completion choice is allowed");
  if (Array.isArray(body.tools) && body.tools.length > 0) throw badRequest("tools are not supported by this test engine");
  const sampling = samplingFrom(body);
  const nPredict = Math.trunc(numberParam(body, "max_completion_tokens", numberParam(body, "max_tokens", numberParam(body, "n_predict", defaults.n_predict))));
  const stops = stopsFrom(body);
  let grammar = null;
  const format = body.response_format;
  if (typeof body.grammar === "string" && body.grammar.trim() !== "") grammar = await grammarFor(body.grammar);
  else if (format?.type === "json_object") grammar = await schemaGrammar(format.schema ?? {type: "object"});
  else if (format?.type === "json_schema") grammar = await schemaGrammar(format.json_schema?.schema ?? {type: "object"});
  const promptTokens = tokenizePrompt(chatml(messages));
  checkContext(promptTokens);
  const stream = body.stream === true;
  const includeUsage = body.stream_options?.include_usage === true;
  const aborted = watchClose(req, res);
  const id = `chatcmpl-${crypto.randomBytes(16).toString("hex")}`;
  const created = Math.floor(Date.now() / 1000);
  const usage = (r) => ({completion_tokens: r.tokensPredicted, prompt_tokens: r.tokensEvaluated, total_tokens: r.tokensEvaluated + r.tokensPredicted});
  const finish = (r) => (r.stopType === "limit" ? "length" : "stop");
  const chunk = (choices) => ({choices, created, id, model: modelAlias, system_fingerprint: buildInfo, object: "chat.completion.chunk"});

  await onSlot(async () => {
    if (!stream) {
      const r = await generate({promptTokens, nPredict, sampling, grammar, stops, aborted});
      sendJson(res, 200, {
        choices: [{finish_reason: finish(r), index: 0, message: {role: "assistant", content: r.text}}],
        created, model: modelAlias, system_fingerprint: buildInfo, object: "chat.completion",
        usage: usage(r), id, timings: r.timings,
      });
      return;
    }
    startEvents(res);
    event(res, chunk([{finish_reason: null, index: 0, delta: {role: "assistant", content: null}}]));
    const r = await generate({
      promptTokens, nPredict, sampling, grammar, stops, aborted,
      onText: (piece) => event(res, chunk([{finish_reason: null, index: 0, delta: {content: piece}}])),
    });
    event(res, {...chunk([{finish_reason: finish(r), index: 0, delta: {}}]), timings: r.timings});
    if (includeUsage) event(res, {...chunk([]), usage: usage(r)});
    event(res, "[DONE]");
    res.end();
  });
}

const publicRoutes = new Set(["/health", "/v1/health", "/models", "/v1/models"]);

async function route(req, res) {
  const url = new URL(req.url ?? "/", "http://localhost");
  const where = `${req.method} ${url.pathname}`;
  if (!publicRoutes.has(url.pathname) && !authorised(req)) return sendError(res, 401, "Invalid API Key", "authentication_error");
  if (url.pathname === "/health" || url.pathname === "/v1/health") {
    if (req.method !== "GET") return sendError(res, 405, "Method Not Allowed", "invalid_request_error");
    if (loadError) return sendError(res, 500, loadError, "server_error");
    if (!sequence) return sendError(res, 503, "Loading model", "unavailable_error");
    return sendJson(res, 200, {status: "ok"});
  }
  if (!sequence) return sendError(res, 503, "Loading model", "unavailable_error");
  switch (where) {
    case "GET /props": return sendJson(res, 200, props());
    case "GET /models": case "GET /v1/models": return sendJson(res, 200, modelsList());
    case "POST /completion": case "POST /completions": return completion(req, res, await readJson(req));
    case "POST /chat/completions": case "POST /v1/chat/completions": return chatCompletion(req, res, await readJson(req));
    default: return sendError(res, 404, "File Not Found", "not_found_error");
  }
}

const server = http.createServer((req, res) => {
  route(req, res).catch((e) => {
    if (e instanceof ApiError && res.headersSent) {
      // A stream already begun ends with the error as its last event, as llama-server's does.
      event(res, {error: {code: e.status, message: e.message, type: e.type}});
      return res.end();
    }
    if (e instanceof ApiError) return sendError(res, e.status, e.message, e.type);
    log(`request failed: ${e?.stack ?? e}`);
    if (res.headersSent) res.destroy();
    else sendError(res, 500, String(e?.message ?? e), "server_error");
  });
});
server.keepAliveTimeout = 30000;

server.on("error", (e) => fail(`couldn't bind HTTP server socket, hostname: ${opts.host}, port: ${opts.port}: ${e.message}`));
server.listen(opts.port, opts.host, () => {
  const address = server.address();
  log(`main: server is listening on http://${opts.host}:${address.port} - starting the main loop`);
});

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  log(`srv operator(): caught ${signal}, cleaning up and exiting...`);
  server.close();
  server.closeAllConnections?.();
  try {
    await llama?.dispose();
  } catch {
    // Exiting anyway.
  }
  process.exit(0);
}
process.on("SIGTERM", () => void stop("SIGTERM"));
process.on("SIGINT", () => void stop("SIGINT"));

log(`main: loading model ${opts.model}`);
loadEngine().then(
  () => log(`main: model loaded (n_ctx ${ctxSize}, ${opts.threads} thread${opts.threads === 1 ? "" : "s"}, ${buildInfo})`),
  (e) => {
    loadError = `failed to load model: ${e?.message ?? e}`;
    log(`error: ${loadError}`);
    // llama-server ends when the model does not load.
    server.close();
    process.exit(1);
  },
);
