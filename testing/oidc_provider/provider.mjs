// An independent OpenID provider (oidc-provider) for the token tests: an
// issuer under a path prefix, its discovery document and key set, and JWT
// access tokens by the client_credentials grant.
//   node provider.mjs --cert FILE --key FILE --prefix /acme/dorra/v1/rg/g1
// Listens on 127.0.0.1, port 0, and prints {"port": N, "issuer": URL} on
// its first line of output. The client "svc" with secret "svc-secret" gets
// RS256 access tokens for the audience "ambry" carrying the claim
// "tenant": "acme".
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import Provider from 'oidc-provider';

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) throw new Error(`missing ${name}`);
  return args[i + 1];
};
const prefix = arg('--prefix');

let handler = (req, res) => {
  res.writeHead(503);
  res.end();
};
const server = https.createServer({ cert: fs.readFileSync(arg('--cert')), key: fs.readFileSync(arg('--key')) },
  (req, res) => handler(req, res));

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `https://localhost:${port}${prefix}`;
  const signing = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'svc', client_secret: 'svc-secret', grant_types: ['client_credentials'], redirect_uris: [],
      response_types: [], token_endpoint_auth_method: 'client_secret_post',
    }],
    jwks: { keys: [{ ...signing, kid: 'op-rs256', alg: 'RS256', use: 'sig' }] },
    features: {
      clientCredentials: { enabled: true },
      devInteractions: { enabled: false },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => 'https://ambry.test',
        useGrantedResource: () => true,
        getResourceServerInfo: () => ({
          scope: 'records.read', audience: 'ambry', accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } },
        }),
      },
    },
    extraTokenClaims: () => ({ tenant: 'acme' }),
  });
  const callback = provider.callback();
  handler = (req, res) => {
    if (!req.url.startsWith(prefix)) {
      res.writeHead(404);
      res.end();
      return;
    }
    req.originalUrl = req.url;
    req.url = req.url.slice(prefix.length) || '/';
    callback(req, res);
  };
  process.stdout.write(`${JSON.stringify({ port, issuer })}\n`);
});
