// Test support for the token package: a key source over one key endpoint
// of the identity peer, through the response cache or straight to the
// endpoint on every call (so each call is one request the peer counts).
// Thread-safe: as its cache and transport.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/tavrin/identity/authn/key_retrieval.h"
#include "lib/tavrin/identity/authn/key_source.h"

namespace lib::tavrin::identity::authn {

class PeerKeySource : public SigningKeySource {
 public:
  PeerKeySource(httpx::HTTPTransport transport, std::string url, bool cached = true)
      : transport_(std::move(transport)), url_(std::move(url)), cached_(cached) {}

  Result<jose::Jwk> GetSigningKey(const Context& ctx, std::string_view kid) override {
    if (cached_) return FetchSigningKey(ctx, cache_, transport_, url_, nullptr, decodeJWKSSet, kid);
    Result<std::vector<jose::Jwk>> keys = GetSigningKeys(ctx);
    if (!keys.ok()) return keys.error();
    return SelectSigningKey(*keys, kid);
  }
  Result<std::vector<jose::Jwk>> GetSigningKeys(const Context& ctx) override {
    if (cached_) return FetchSigningKeys(ctx, cache_, transport_, url_, nullptr, decodeJWKSSet);
    Result<std::string> body = transport_.Get(ctx, url_, nullptr);
    if (!body.ok()) return body.error();
    return decodeJWKSSet(*body, url_);
  }

 private:
  httpx::HTTPTransport transport_;
  std::string url_;
  bool cached_;
  ResponseCache cache_;
};

}  // namespace lib::tavrin::identity::authn
