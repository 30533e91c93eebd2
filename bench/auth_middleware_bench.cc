// One request through the authentication middleware with a Pellix token
// already in the local validator's cache and the member's permissions
// answered in process (no network): kind, tenant reconciliation, policy,
// cached validation, enrichment and the timed log entry (written to a
// writer that drops it). Against the bare RS256 verify of the same token.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/jose/jws.h"
#include "lib/jose/keys_fixture_test.h"
#include "lib/observability/logging/context.h"
#include "lib/tavrin/identity/auth_middleware.h"
#include "lib/tavrin/identity/authn/algorithms.h"

namespace {

namespace identity = lib::tavrin::identity;

// Signs one token and builds one middleware handler for the whole process, then times two loops
// over them. The request loop sends a fresh request through the handler each time, after an
// untimed request has warmed the cache and shown that the answer is 204. The other loop runs
// OpenSSL's signature check alone on the same token. The in-process client reaches the middleware
// through its config, and the discarding log writer through the request's context.
class DropLines : public lib::observability::logging::Writer {
 public:
  lib::Error Write(std::string_view) override { return {}; }
};

// Trova in process: the signing key and a member's permission strings.
class InProcessTrova : public identity::trova::RuntimeClient {
 public:
  explicit InProcessTrova(lib::json::Value jwk) : jwk_(std::move(jwk)) {}
  // Clones copy the key and ignore the tenant or token given, so a clone answers exactly as its
  // source does.
  std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view) const override {
    return std::make_shared<InProcessTrova>(jwk_);
  }
  std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view) const override {
    return std::make_shared<InProcessTrova>(jwk_);
  }
  lib::Result<identity::trova::TrovaPublicKeys> GetTrovaSigningKeys(const lib::Context&) override {
    return identity::trova::TrovaPublicKeys{{jwk_}};
  }
  lib::Result<std::vector<identity::runtime::PermissionSet>> GetTokenPermissions(const lib::Context&,
                                                                                 std::string_view) override {
    return std::vector<identity::runtime::PermissionSet>{};
  }
  lib::Result<identity::trova::PermissionList> ListMemberPermissions(
      const lib::Context&, std::string_view, std::string_view,
      const std::optional<std::vector<lib::tavrin::httpx::Params>>&) override {
    identity::trova::PermissionList l;
    // The acme prefix is also the token's tenant claim and the first path segment in Serve();
    // change all three together.
    l.Items = {"acme:ambry.*:ambry.records.read", "acme:ambry.*:ambry.records.write"};
    return l;
  }
  lib::Result<identity::runtime::ValidateInfo> ValidateToken(const lib::Context&, std::string_view,
                                                             const std::optional<std::vector<std::string>>&) override {
    // An error, so a token sent here instead of being checked locally gets no approval.
    return lib::errors::New("not asked");
  }

 private:
  lib::json::Value jwk_;
};

struct Fixture {
  // The kid must equal the one set in the token header below.
  lib::jose::Jwk key = lib::jose::testkeys::Private("RSA-2048", {.kid = "k1", .alg = "", .use = "sig"});
  // The config keeps a raw pointer to this, so it is declared before the handler and destroyed
  // after it.
  lib::runtime::Runtime rt;
  lib::http::HandlerFunc handler;
  std::string token;
  lib::Context ctx;

  Fixture() {
    identity::TrovaRuntimeConfig c;
    c.Client = std::make_shared<InProcessTrova>(key.PublicJSON());
    identity::authn::LocalValidationOptions lv;
    // Must match the iss claim below character for character.
    lv.Issuers = {"https://idp.example.test/pellix"};
    c.LvOptions = lv;
    c.Runtime = &rt;
    handler = identity::NewAuthMiddlewareHandlerWithTrova(c)([](lib::http::ResponseWriter& w, lib::http::Request&) {
      w.WriteHeader(204);
    });
    // Whole seconds since the epoch plus one hour. The token is never renewed, so a process must
    // finish its requests within 3600 seconds of building the fixture.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    lib::json::Value header = lib::json::Value(lib::json::Object{});
    header.Set("kid", "k1");
    header.Set("typ", "JWT");
    const std::string claims = R"({"iss":"https://idp.example.test/pellix","sub":"svc-reporting","cid":"reporting",)"
                               R"("aud":["ambry"],"groups":["readers","writers"],"tenant":"acme","exp":)" +
                               std::to_string(exp) + "}";
    token = *lib::jose::SignCompact(lib::jose::Algorithm::kRS256, key, header, claims);
    ctx = lib::observability::logging::NewContext(
        lib::Context(), lib::observability::logging::NewWithOutput("bench", std::make_shared<DropLines>()));
  }

  // Builds the request and recorder anew on each call, so their cost is part of the measured time.
  // The inner handler writes 204.
  int Serve() {
    lib::http::Request r = lib::http::MakeRequest("GET", "/acme/ambry/v1beta1/collections/c1/records");
    r.context = ctx;
    r.headers.Set("Authorization", "Bearer " + token);
    lib::http::ResponseRecorder w;
    handler(w, r);
    return w.status();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void CachedPellixRequest(benchmark::State& state) {
  Fixture& f = Shared();
  // SkipWithError before the loop makes it run zero iterations, so a refused request yields an
  // error and no timing.
  if (f.Serve() != 204) state.SkipWithError("first request refused");
  for (auto _ : state) benchmark::DoNotOptimize(f.Serve());
}
BENCHMARK(CachedPellixRequest);

void BareVerify(benchmark::State& state) {
  Fixture& f = Shared();
  // Parsed once outside the loop, so decoding the token is not timed.
  auto jws = lib::jose::Jws::ParseCompact(f.token, identity::authn::allowedSignatureAlgorithms);
  const lib::jose::Jwk pub = f.key.Public();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // RS256 is PKCS#1 v1.5 padding with SHA-256; that padding is OpenSSL's default for RSA keys,
    // so no key context is needed. Creating and setting up the digest context is timed too.
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub.pkey());
    const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(jws->signature().data()),
                                    jws->signature().size(),
                                    reinterpret_cast<const unsigned char*>(jws->signing_input().data()),
                                    jws->signing_input().size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BareVerify);

}  // namespace
