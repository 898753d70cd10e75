// Wire checks of the local API server with the official OpenAI client: the model list, plain and
// streamed chat completions, responses (plain and streamed) and a tools request answer in the
// same shapes through the server as from the engine itself, and an 80 MiB body gets a JSON 413.
//
//   QC_ENGINE_URL, QC_ENGINE_KEY   the model's own server (llama-server), e.g. http://127.0.0.1:5000/v1
//   QC_SERVER_URL, QC_SERVER_KEY   the local API server, e.g. http://127.0.0.1:1337/v1
//   QC_MODEL                       the model id the server knows the model by
//
// Prints one line per check and "N passed, N failed" last; exits 1 when any failed.
import OpenAI from 'openai';

const model = process.env.QC_MODEL;
const engine = new OpenAI({ baseURL: process.env.QC_ENGINE_URL, apiKey: process.env.QC_ENGINE_KEY, maxRetries: 0 });
const server = new OpenAI({ baseURL: process.env.QC_SERVER_URL, apiKey: process.env.QC_SERVER_KEY, maxRetries: 0 });

// The shape of a value: its members' names and types, arrays by the shapes of their elements.
function shape(v) {
  if (Array.isArray(v)) return [...new Set(v.map((e) => JSON.stringify(shape(e))))].sort().map((s) => JSON.parse(s));
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = shape(v[k]);
    return out;
  }
  return v === null ? 'null' : typeof v;
}

// The distinct shapes of a stream's events, in a fixed order.
async function streamShapes(stream) {
  const seen = new Set();
  for await (const event of stream) seen.add(JSON.stringify(shape(event)));
  return [...seen].sort();
}

let passed = 0;
let failed = 0;
async function check(name, run) {
  try {
    await run();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}: ${e instanceof Error ? e.message : String(e)}`);
  }
}
function same(a, b, what) {
  const x = JSON.stringify(a);
  const y = JSON.stringify(b);
  if (x !== y) throw new Error(`${what} differ:\n  engine ${y}\n  server ${x}`);
}

const messages = [{ role: 'user', content: 'Say hello.' }];
const fixed = { temperature: 0, seed: 7 };

await check('model list', async () => {
  const list = await server.models.list();
  const ids = list.data.map((m) => m.id);
  if (!ids.includes(model)) throw new Error(`${model} is not listed: ${ids.join(', ')}`);
  const ours = list.data.find((m) => m.id === model);
  const theirs = (await engine.models.list()).data[0];
  // The members the client's Model type declares.
  const declared = (m) => shape({ id: m.id, object: m.object, created: m.created, owned_by: m.owned_by });
  same(declared(ours), declared(theirs), 'model entries');
});

await check('chat completion', async () => {
  const body = { model, messages, max_tokens: 6, ...fixed };
  const ours = await server.chat.completions.create(body);
  const theirs = await engine.chat.completions.create(body);
  same(shape(ours), shape(theirs), 'chat completions');
  if (ours.model !== model) throw new Error(`the answer names ${ours.model}`);
});

await check('streamed chat completion', async () => {
  const body = { model, messages, max_tokens: 6, stream: true, stream_options: { include_usage: true }, ...fixed };
  same(await streamShapes(await server.chat.completions.create(body)),
    await streamShapes(await engine.chat.completions.create(body)), 'stream events');
});

await check('response', async () => {
  const body = { model, input: 'Say hello.', max_output_tokens: 6, ...{ temperature: 0 } };
  const ours = await server.responses.create(body);
  const theirs = await engine.responses.create(body);
  same(shape(ours), shape(theirs), 'responses');
  if (ours.model !== model) throw new Error(`the response names ${ours.model}`);
});

await check('streamed response', async () => {
  const body = { model, input: 'Say hello.', max_output_tokens: 6, stream: true, temperature: 0 };
  same(await streamShapes(await server.responses.create(body)),
    await streamShapes(await engine.responses.create(body)), 'response events');
});

await check('tools', async () => {
  const tools = [{
    type: 'function',
    function: {
      name: 'get_weather',
      description: 'The weather in a city.',
      parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    },
  }];
  const body = { model, messages: [{ role: 'user', content: 'Weather in Oslo?' }], tools, max_tokens: 16, ...fixed };
  const outcome = async (client) => {
    try {
      return { ok: shape(await client.chat.completions.create(body)) };
    } catch (e) {
      return { status: e.status, error: shape(e.error) };
    }
  };
  same(await outcome(server), await outcome(engine), 'tools answers');
});

await check('80 MiB body', async () => {
  const big = 'x'.repeat(80 * 1024 * 1024);
  try {
    await server.chat.completions.create({ model, messages: [{ role: 'user', content: big }], max_tokens: 1 });
    throw new Error('the oversized request was answered');
  } catch (e) {
    if (e.status !== 413) throw new Error(`status ${e.status}: ${e.message}`);
    if (typeof e.error?.message !== 'string') throw new Error(`no JSON error body: ${e.message}`);
  }
});

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
