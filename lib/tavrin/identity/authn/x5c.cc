/*
 * Checks a token against the certificate it carries itself. The raw text is read first, to learn
 * whether the header lists certificates. If it does, the first entry is decoded, its public key
 * becomes a JWK bound to the algorithm of the already parsed token, and the signature is verified
 * with that key. Failures from there on go through invalid, which logs the exact reason but gives
 * the caller one general error. Claims are written last, so a failed check leaves the destination
 * as it was.
 */
#include "lib/tavrin/identity/authn/x5c.h"

#include <algorithm>
#include <cctype>

#include "lib/base64/base64.h"
#include "lib/jose/claims.h"
#include "lib/jose/x509.h"
#include "lib/observability/logging/logger.h"
#include "lib/tavrin/identity/authn/errors.h"

namespace lib::tavrin::identity::authn {
namespace {

namespace logging = observability::logging;

std::string_view trimBlanks(std::string_view s) {
  // The cast is needed because std::isspace is undefined for negative char values other than EOF.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Sets present to true, so the caller can tell a failed check from a token that had nothing to
// check.
X5CResult invalid(std::string_view message) {
  logging::globalLogger().Info(message);
  return {true, ErrInvalidX5C()};
}

X5CResult invalid(std::string_view message, const Error& cause) {
  logging::globalLogger().Info(message, "error", cause);
  return {true, ErrInvalidX5C()};
}

}  // namespace

Result<compactProtectedHeader> parseCompactProtectedHeader(std::string_view token) {
  token = trimBlanks(token);
  if (token.empty()) return errors::New("empty token");
  const size_t first = token.find('.');
  // Without the npos test, first + 1 would wrap to 0 and the search would start over at the front.
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || first == 0) return errors::New("invalid JWT serialization");
  std::string_view part = token.substr(0, first);
  Result<std::string> text = lib::base64::DecodeBase64Url(part);
  // Second try for padded input: a part of 4n characters ending in "=" loses one or two of them,
  // so "YWI=" is decoded as "YWI". Other failures keep the first error.
  if (!text.ok() && part.size() % 4 == 0 && part.ends_with('=')) {
    part.remove_suffix(part.ends_with("==") ? 2 : 1);
    text = lib::base64::DecodeBase64Url(part);
  }
  if (!text.ok()) return text.error();
  Result<json::Value> header = json::Parse(*text);
  if (!header.ok()) return header.error();
  compactProtectedHeader out;
  if (!header->is_object()) return errors::New("protected header is not an object");
  // A null "x5c" counts as absent, while another type that is not a list is an error.
  if (const json::Value* x5c = header->Find("x5c"); x5c != nullptr && !x5c->is_null()) {
    if (!x5c->is_array()) return errors::New("\"x5c\" is not a list");
    for (const json::Value& entry : x5c->as_array()) {
      if (!entry.is_string()) return errors::New("\"x5c\" holds a non-string");
      out.X5C.emplace_back(entry.as_string());
    }
  }
  return out;
}

X5CResult verifyClaimsFromX5CIfPresent(std::string_view token, const jose::Jws* parsed, json::Value* claims) {
  Result<compactProtectedHeader> header = parseCompactProtectedHeader(token);
  if (!header.ok() || header->X5C.empty()) return {};

  if (parsed == nullptr) return invalid("x5c verification failed: parsed JWT is nil");
  std::string alg;
  if (const json::Value* a = parsed->header().Find("alg"); a != nullptr && a->is_string()) {
    alg = std::string(trimBlanks(a->as_string()));
    std::transform(alg.begin(), alg.end(), alg.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  if (alg.empty()) return invalid("x5c verification failed: JWT header algorithm is empty");
  const std::string& leaf = header->X5C.front();
  // Compares the entry with its trimmed form, which finds blanks at either end; blanks further in
  // are left to the decoder.
  if (leaf.empty() || trimBlanks(leaf) != leaf) {
    return invalid("x5c verification failed: leaf certificate entry is empty or contains whitespace");
  }
  Result<std::string> der = lib::base64::DecodeBase64(leaf);
  if (!der.ok() || der->empty()) {
    return invalid("x5c verification failed: unable to base64 decode leaf certificate",
                   der.ok() ? errors::New("empty certificate") : der.error());
  }
  Result<std::shared_ptr<EVP_PKEY>> key = jose::CertificatePublicKey(*der);
  if (!key.ok()) return invalid("x5c verification failed: unable to parse X.509 certificate", key.error());
  // Tested before the JWK is built, so that other key types get their own log message.
  if (!EVP_PKEY_is_a(key->get(), "RSA") && !EVP_PKEY_is_a(key->get(), "EC")) {
    return invalid("x5c verification failed: unsupported certificate public key type");
  }
  if (claims == nullptr) return invalid("x5c verification failed: claims destination is nil");

  // The key serves exactly the header's algorithm (as parsed, so "rs256"
  // never stands for "RS256").
  Result<jose::Jwk> jwk =
      jose::JwkFromKey(*key, {.kid = "", .alg = std::string(jose::AlgorithmName(parsed->alg())), .use = "sig"});
  // The payload is decoded only once the signature has verified; an error from either earlier step
  // is carried on to the single test below.
  Error err = jwk.ok() ? parsed->Verify(*jwk) : jwk.error();
  Result<json::Value> verified = err ? Result<json::Value>(err) : jose::DecodeClaims(parsed->payload());
  if (!verified.ok()) {
    return invalid("x5c verification failed: JWT claims verification with x5c key failed", verified.error());
  }
  *claims = std::move(*verified);
  return {true, {}};
}

}  // namespace lib::tavrin::identity::authn
