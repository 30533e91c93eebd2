// A scriptable HTTPS peer standing in for the identity services in tests.
//   node peer.mjs --cert FILE --key FILE
// Listens on 127.0.0.1, port 0, HTTP/2 by ALPN with HTTP/1.1 allowed, and
// prints {"port": N} on its first line of output.
// Control route (never recorded):
//   POST /_control/script {"path": P, "answers": [A, ...]}: queues answers
//     for requests to path P (query ignored), each used once, the last one
//     repeated; A = {"status", "headers": {...}, "body": text or JSON,
//     "delayMs"}.
//     An answer may also hold "checkAssertion": {"jwks", "audience"}: the
//     request's form member client_assertion must then verify with jose
//     against the key set and audience, expire 290 to 300 s from now and
//     carry a 20-character "jti"; otherwise the answer is 401 {"message"}.
//   GET /_control/requests?path=P: the requests received for P, in order:
//     {"method", "path", "query", "headers", "authority", "body", "form"
//     (form bodies as name: value), "assertion" (its verified claims),
//     "httpVersion"}.
// The peer ends when its standard input closes (its test process ended).
// A path without a script answers 404 {"message": "no script for <path>"}.
import fs from 'node:fs';
import http2 from 'node:http2';
import * as jose from 'jose';

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) throw new Error(`missing ${name}`);
  return args[i + 1];
};

const scripts = new Map();
const received = new Map();

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function reply(res, status, headers, body) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, headers);
  res.end(text);
}

// Verifies a client assertion independently of the client that signed it.
async function checkAssertion(record, { jwks, audience }) {
  const token = record.form && record.form.client_assertion;
  if (!token) return 'no client_assertion';
  try {
    const { payload } = await jose.jwtVerify(token, jose.createLocalJWKSet(jwks), { audience });
    const left = payload.exp - Math.floor(Date.now() / 1000);
    if (!(left > 290 && left <= 300)) return `exp ${left} s from now`;
    if (typeof payload.jti !== 'string' || payload.jti.length !== 20) return `jti ${payload.jti}`;
    record.assertion = payload;
    return '';
  } catch (e) {
    return `assertion refused: ${e.code || e.message}`;
  }
}

async function handle(req, res) {
  const url = new URL(req.url, 'https://peer');
  const body = await readBody(req);
  if (url.pathname === '/_control/script' && req.method === 'POST') {
    const { path, answers } = JSON.parse(body);
    scripts.set(path, [...answers]);
    received.delete(path);
    return reply(res, 200, { 'content-type': 'application/json' }, { ok: true });
  }
  if (url.pathname === '/_control/requests') {
    const path = url.searchParams.get('path');
    return reply(res, 200, { 'content-type': 'application/json' }, received.get(path) || []);
  }
  const headers = {};
  for (const [k, v] of Object.entries(req.headers)) {
    if (!k.startsWith(':')) headers[k] = v;
  }
  const record = {
    method: req.method, path: url.pathname, query: url.search.replace(/^\?/, ''), headers,
    authority: req.headers[':authority'] || req.headers.host || '', body, httpVersion: req.httpVersion,
  };
  if ((req.headers['content-type'] || '').startsWith('application/x-www-form-urlencoded')) {
    record.form = Object.fromEntries(new URLSearchParams(body));
  }
  if (!received.has(url.pathname)) received.set(url.pathname, []);
  received.get(url.pathname).push(record);
  const queue = scripts.get(url.pathname);
  if (!queue || queue.length === 0) {
    return reply(res, 404, { 'content-type': 'application/json' }, { message: `no script for ${url.pathname}` });
  }
  const answer = queue.length > 1 ? queue.shift() : queue[0];
  if (answer.checkAssertion) {
    const refusal = await checkAssertion(record, answer.checkAssertion);
    if (refusal) return reply(res, 401, { 'content-type': 'application/json' }, { message: refusal });
  }
  const send = () => reply(res, answer.status || 200, answer.headers || {}, answer.body);
  if (answer.delayMs) setTimeout(send, answer.delayMs); else send();
}

const server = http2.createSecureServer(
  { cert: fs.readFileSync(arg('--cert')), key: fs.readFileSync(arg('--key')), allowHTTP1: true },
  (req, res) => { handle(req, res).catch((e) => reply(res, 500, {}, String(e))); });
server.on('sessionError', () => {});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
// The test process holds standard input open while it runs.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
