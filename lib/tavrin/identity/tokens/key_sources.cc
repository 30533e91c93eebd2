/*
 * Supplies token-signing keys from two places, an issuer's discovery document and an ostreld
 * daemon's key list. Both source classes pass the shared cache and their own transport to the
 * authn fetch functions, so they hold no keys themselves. Daemon answers first go through
 * decodeOstreldKeys, which reshapes them into a standard key set for the common decoder.
 */
#include "lib/tavrin/identity/tokens/key_sources.h"

namespace lib::tavrin::identity::tokens {
namespace {

// Created on first use, which C++ makes safe across threads, and never deleted, so it stays usable
// while other statics are destroyed at exit.
authn::ResponseCache& keyCache() {
  static authn::ResponseCache* cache = new authn::ResponseCache();
  return *cache;
}

// The issuer is kept beside the transport because the discovery document has to name the same
// issuer.
class issuerKeySource : public authn::SigningKeySource {
 public:
  issuerKeySource(httpx::HTTPTransport transport, std::string issuer)
      : transport_(std::move(transport)), issuer_(std::move(issuer)) {}
  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) override {
    return authn::FetchSigningKeyViaOpenIDConfig(ctx, keyCache(), transport_, issuer_, kid);
  }
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) override {
    return authn::FetchSigningKeysViaOpenIDConfig(ctx, keyCache(), transport_, issuer_);
  }

 private:
  httpx::HTTPTransport transport_;
  std::string issuer_;
};

class ostreldKeySource : public authn::SigningKeySource {
 public:
  explicit ostreldKeySource(httpx::HTTPTransport transport) : transport_(std::move(transport)) {}
  // The address is built on each call, and a failure to build it is returned before anything is
  // fetched. GetSigningKeys uses the same address, cache and decoder.
  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) override {
    Result<std::string> url = transport_.BuildURL("/services/authorization/tokens-keys");
    if (!url.ok()) return url.error();
    return authn::FetchSigningKey(ctx, keyCache(), transport_, *url, nullptr, decodeOstreldKeys, kid);
  }
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) override {
    Result<std::string> url = transport_.BuildURL("/services/authorization/tokens-keys");
    if (!url.ok()) return url.error();
    return authn::FetchSigningKeys(ctx, keyCache(), transport_, *url, nullptr, decodeOstreldKeys);
  }

 private:
  httpx::HTTPTransport transport_;
};

}  // namespace

std::shared_ptr<authn::SigningKeySource> newIssuerKeySource(httpx::HTTPTransport transport, std::string issuer) {
  return std::make_shared<issuerKeySource>(std::move(transport), std::move(issuer));
}

std::shared_ptr<authn::SigningKeySource> newOstreldKeySource(httpx::HTTPTransport transport) {
  return std::make_shared<ostreldKeySource>(std::move(transport));
}

// For {"entry": [{"content": null}, {"content": K}]} the decoder is handed {"keys": [K]}.
Result<std::vector<jose::Jwk>> decodeOstreldKeys(std::string_view body, std::string_view request_key) {
  Result<lib::json::Value> doc = lib::json::Parse(body);
  if (!doc.ok()) return errors::Wrap(doc.error(), "failed to decode JWKS");
  // Only text that is not JSON fails here. A document without an "entry" array becomes an empty
  // key set, and the common decoder decides what that means.
  const lib::json::Value* entries = doc->is_object() ? doc->Find("entry") : nullptr;
  lib::json::Array keys;
  if (entries != nullptr && entries->is_array()) {
    for (const lib::json::Value& e : entries->as_array()) {
      // An entry that is not an object, or has no content, is passed over like a null one.
      const lib::json::Value* content = e.is_object() ? e.Find("content") : nullptr;
      if (content != nullptr && !content->is_null()) keys.push_back(*content);
    }
  }
  lib::json::Value set{lib::json::Object{}};
  set.Set("keys", lib::json::Value(std::move(keys)));
  // Written back to text so that each key meets the same decoder as any other key set; a malformed
  // key is not filtered out above but left for it to judge.
  return authn::decodeJWKSSet(lib::json::Serialize(set), request_key);
}

}  // namespace lib::tavrin::identity::tokens
