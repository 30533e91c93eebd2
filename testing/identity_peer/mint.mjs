// Mints signing keys and tokens for the token tests with the jose library
// (and node:crypto for the forms jose will not make).
//   node mint.mjs < request.json > minted.json
// Request: {
//   "keys": [{"kid", "kind": "RSA-2048" | "RSA-1024" | "P-256" | "P-384" |
//             "P-521" | "Ed25519", "alg"?: JWK "alg" member, "use"?}],
//   "tokens": [{"name", "kid", "alg", "header"?: extra members,
//               "claims"?: object, a member {"$now": s} becoming the time
//               now plus s seconds, "claimsText"?: raw payload text,
//               "headerText"?: raw header text, "form"?: see below}]
// }
// Forms: "jose" (default: jose's CompactSign), "raw" (node:crypto over the
// texts as given), "hs256-pem" and "hs256-n" (HMAC keyed with the kid's
// public key PEM or modulus bytes), "none" (no signature), "der-ecdsa"
// (the ECDSA signature in DER), "padded", "plus", "slash", "loose-bits",
// "parts4", "parts5", and {"size": N} (claims padded to a token of N bytes).
// Answer: {"keys": {kid: {"private": jwk, "public": jwk}}, "jwks":
// {"keys": [public jwks]}, "tokens": {name: text}, "now": seconds}.
import crypto from 'node:crypto';
import fs from 'node:fs';
import * as jose from 'jose';

const request = JSON.parse(fs.readFileSync(0, 'utf8'));
const now = Math.floor(Date.now() / 1000);
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');

function generate(kind) {
  if (kind.startsWith('RSA-')) {
    return crypto.generateKeyPairSync('rsa', { modulusLength: Number(kind.slice(4)) });
  }
  if (kind.startsWith('P-')) return crypto.generateKeyPairSync('ec', { namedCurve: kind });
  if (kind === 'Ed25519') return crypto.generateKeyPairSync('ed25519');
  throw new Error(`unknown key kind ${kind}`);
}

const keys = new Map();
const answer = { keys: {}, jwks: { keys: [] }, tokens: {}, now };
for (const k of request.keys ?? []) {
  const pair = generate(k.kind);
  const extra = { kid: k.kid, ...(k.alg ? { alg: k.alg } : {}), ...(k.use ? { use: k.use } : {}) };
  const priv = { ...(await jose.exportJWK(pair.privateKey)), ...extra };
  const pub = { ...(await jose.exportJWK(pair.publicKey)), ...extra };
  keys.set(k.kid, { ...pair, kind: k.kind });
  answer.keys[k.kid] = { private: priv, public: pub };
  answer.jwks.keys.push(pub);
}

function resolveTimes(value) {
  if (Array.isArray(value)) return value.map(resolveTimes);
  if (value && typeof value === 'object') {
    if (Object.keys(value).length === 1 && '$now' in value) return now + value.$now;
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, resolveTimes(v)]));
  }
  return value;
}

const digests = { 256: 'sha256', 384: 'sha384', 512: 'sha512' };

// The signature of input for alg with the key, as JWS writes it (ECDSA as
// r||s unless der is set).
function rawSign(alg, key, input, der = false) {
  const data = Buffer.from(input);
  const digest = digests[alg.slice(2)];
  if (alg.startsWith('RS')) return crypto.sign(digest, data, key);
  if (alg.startsWith('PS')) {
    return crypto.sign(digest, data, {
      key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: crypto.constants.RSA_PSS_SALTLEN_DIGEST,
    });
  }
  if (alg.startsWith('ES')) return crypto.sign(digest, data, { key, dsaEncoding: der ? 'der' : 'ieee-p1363' });
  if (alg === 'EdDSA') return crypto.sign(null, data, key);
  throw new Error(`cannot sign ${alg}`);
}

async function mint(t, claimsText) {
  const key = keys.get(t.kid);
  const form = typeof t.form === 'object' ? 'jose' : (t.form ?? 'jose');
  const header = { alg: t.alg, ...(t.kid ? { kid: t.kid } : {}), ...(t.header ?? {}) };
  const headerText = t.headerText ?? JSON.stringify(header);
  const input = `${b64(headerText)}.${b64(claimsText)}`;
  switch (form) {
    case 'jose':
      return new jose.CompactSign(Buffer.from(claimsText)).setProtectedHeader(header).sign(key.privateKey);
    case 'raw':
      return `${input}.${b64(rawSign(t.alg, key.privateKey, input))}`;
    case 'der-ecdsa':
      return `${input}.${b64(rawSign(t.alg, key.privateKey, input, true))}`;
    case 'none':
      return `${input}.`;
    case 'hs256-pem':
    case 'hs256-n': {
      const secret = form === 'hs256-pem'
        ? key.publicKey.export({ type: 'spki', format: 'pem' })
        : Buffer.from(answer.keys[t.kid].public.n, 'base64url');
      return `${input}.${b64(crypto.createHmac('sha256', secret).update(input).digest())}`;
    }
    default: {
      const token = await new jose.CompactSign(Buffer.from(claimsText)).setProtectedHeader(header).sign(key.privateKey);
      const [h, p, s] = token.split('.');
      if (form === 'padded') return `${h}.${p}.${s}==`;
      if (form === 'plus') return `${h}.${p}.+${s.slice(1)}`;
      if (form === 'slash') return `${h}.${p}./${s.slice(1)}`;
      if (form === 'loose-bits') {
        // The last character of a signature whose length leaves unused
        // bits, moved to a value with those bits set.
        const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
        const last = alphabet.indexOf(s.at(-1));
        return `${h}.${p}.${s.slice(0, -1)}${alphabet[last | 1]}`;
      }
      if (form === 'parts4') return `${token}.${s}`;
      if (form === 'parts5') return `${h}.${p}.${s}.${p}.${s}`;
      throw new Error(`unknown form ${form}`);
    }
  }
}

for (const t of request.tokens ?? []) {
  const claims = resolveTimes(t.claims ?? {});
  if (typeof t.form === 'object' && t.form.size) {
    // Claims padded until the whole token has the wanted size: a payload of
    // b bytes takes floor((4b + 2) / 3) characters, and no length of 4n + 1
    // exists, so a one-character header member shifts the target then.
    const want = t.form.size;
    let token = '';
    for (let extra = 0; extra < 4 && token.length !== want; ++extra) {
      const padded = extra === 0 ? t : { ...t, header: { ...(t.header ?? {}), p: 'x'.repeat(extra) } };
      const base = JSON.stringify({ ...claims, pad: '' });
      const [h, , s] = (await mint(padded, base)).split('.');
      const target = want - h.length - s.length - 2;
      if (target % 4 === 1 || target < 0) continue;
      const bytes = Math.floor((3 * target) / 4);
      token = await mint(padded, JSON.stringify({ ...claims, pad: 'a'.repeat(bytes - Buffer.byteLength(base)) }));
    }
    if (token.length !== want) throw new Error(`cannot make a token of ${want} bytes`);
    answer.tokens[t.name] = token;
    continue;
  }
  answer.tokens[t.name] = await mint(t, t.claimsText ?? JSON.stringify(claims));
}

process.stdout.write(JSON.stringify(answer));
