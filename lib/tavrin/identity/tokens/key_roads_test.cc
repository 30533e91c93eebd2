// The signing keys of ostrel.qo tokens come through the ostreld client:
// its request (query "output_mode=json", no token) and its one decoder.
#include <gtest/gtest.h>

#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/tokens/ostrel_policy.h"
#include "testing/identity_peer.h"
#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::tokens {
namespace {

namespace json = lib::json;

// Only for text known to be valid JSON, as the result is dereferenced unchecked.
json::Value parse(std::string_view text) { return *json::Parse(text); }
// A missing or non-string member becomes an empty string, so a comparison fails instead of the
// test crashing.
std::string text(const json::Value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

constexpr const char* kKeys = "/services/authorization/tokens-keys";

// Mints one token per tenant, both signed by key q1, lets a local peer play each tenant's daemon,
// and validates through the real policy with its own HTTP client.
TEST(OstrelKeyRoad, QoKeysThroughTheOstreldClient) {
  ambry::testing::IdentityPeer& peer = ambry::testing::SharedIdentityPeer();
  ambry::testing::LogCapture log;
  const std::string port = std::to_string(peer.Port());
  httpx::ClientOptions o;
  // The policy accepts https issuers only, so the client has to trust the peer's certificate
  // authority.
  o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", peer.ca_file(), log.logger());
  for (const char* host : {"acme.ostrel.localhost", "beta.ostrel.localhost"}) {
    // Sends connections for both tenant hosts to the local peer, while the URLs keep the tenant
    // names that the policy checks.
    o.connect_to.push_back(std::string(host) + ":" + port + ":127.0.0.1:" + port);
  }
  httpx::Client http(std::move(o));
  std::string request = R"({"keys": [{"kid": "q1", "kind": "RSA-2048"}], "tokens": [)";
  for (const char* tenant : {"acme", "beta"}) {
    // The text ends in "[" before the first token and in "}" after one, so a comma is written only
    // between tokens.
    if (request.back() == '}') request += ",";
    // The issuer host is the tenant plus the IssuerSuffix set below. It carries the peer's port
    // because the policy fetches keys at the issuer's port and would otherwise use 8089.
    request += std::string(R"({"name": ")") + tenant + R"(", "kid": "q1", "alg": "RS256",
       "header": {"typ": "at+jwt", "token_type": "ostrel.qo"},
       "claims": {"iss": "https://)" + tenant + ".ostrel.localhost:" + port + R"(", "sub": "u", "tenant": ")" +
               tenant + R"(", "aud": "ostrel", "subject_type": "User", "exp": {"$now": 600}}})";
  }
  request += "]}";
  const json::Value minted = ambry::testing::MintTokens(parse(request));
  // A reference into minted, which must outlive it.
  const json::Value& key = minted.Find("jwks")->Find("keys")->as_array().front();
  // Wraps keys as the daemon does, {"entry": [{"content": key}]}, and puts that document in the
  // body of a scripted answer.
  auto keyDocument = [&](std::vector<json::Value> contents) {
    json::Array entries;
    for (json::Value& c : contents) {
      json::Value e{json::Object{}};
      e.Set("content", std::move(c));
      entries.push_back(std::move(e));
    }
    json::Value doc{json::Object{}};
    doc.Set("entry", json::Value(std::move(entries)));
    return parse(R"([{"body":)" + json::Serialize(doc) + "}]");
  };
  ValidationOptions options;
  options.Via = &http;
  options.IssuerSuffix = ".ostrel.localhost";
  ostrelTokenPolicy policy(options);
  auto validate = [&](const char* tenant) {
    RuntimeContextInput in;
    // Each token was minted under its tenant's name, so one argument selects both the token and
    // the tenant in the request URL.
    in.Token = std::string(minted.Find("tokens")->Find(tenant)->as_string());
    in.RequestURLTenant = tenant;
    return policy.Validate(log.context(), in);
  };

  // Null contents are skipped.
  peer.Script(kKeys, keyDocument({json::Value(), key}));
  Result<runtime::ValidateInfo> acme = validate("acme");
  ASSERT_TRUE(acme.ok()) << acme.error().Message();
  EXPECT_EQ(acme->Tenant_.Name, "acme");
  std::vector<json::Value> seen = peer.Requests(kKeys);
  // The list holding a null entry was good enough at the first try: a single request served the
  // validation.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(text(seen[0].Find("query")), "output_mode=json");
  EXPECT_EQ(seen[0].Find("headers")->Find("authorization"), nullptr);

  // A key that does not decode fails the whole list, as in every key
  // decoder; another daemon (beta's host) fetches its own list.
  peer.Script(kKeys, keyDocument({key, parse(R"({"kid": "bad"})")}));
  Result<runtime::ValidateInfo> beta = validate("beta");
  // Beta's token is signed by q1, which is in the list and decodes, yet it is refused because of
  // the other key.
  ASSERT_FALSE(beta.ok());
  EXPECT_EQ(peer.Requests(kKeys).size(), 1u);
}

}  // namespace
}  // namespace lib::tavrin::identity::tokens
