// A token answered from the validation cache (the local road: parse, the
// unverified claims, the cache lookup and the copy out), against a first
// validation of a fresh token with a held key, against bare RS256
// EVP_DigestVerify of the same token.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/jose/jws.h"
#include "lib/jose/keys_fixture_test.h"
#include "lib/tavrin/identity/authn/local_validation.h"

namespace {

namespace authn = lib::tavrin::identity::authn;
using lib::jose::Algorithm;

// Three benchmarks draw on one lazily built Fixture, which signs tokens with an RSA private key
// and gives the handler only the public half through HeldKey. With the key already in memory, no
// key fetch enters the timings. CacheHit validates one token over and over, FirstValidation spends
// a new token on each iteration, and BareVerify leaves the handler out and calls OpenSSL directly.
class HeldKey : public authn::SigningKeySource {
 public:
  explicit HeldKey(lib::jose::Jwk key) : key_(std::move(key)) {}
  // The requested key is not looked at: the one held key answers every call.
  lib::Result<lib::jose::Jwk> GetSigningKey(const lib::Context&, std::string_view) override { return key_; }
  lib::Result<std::vector<lib::jose::Jwk>> GetSigningKeys(const lib::Context&) override {
    return std::vector<lib::jose::Jwk>{key_};
  }

 private:
  lib::jose::Jwk key_;
};

struct Fixture {
  lib::jose::Jwk key = lib::jose::testkeys::Private("RSA-2048", {.kid = "k1", .alg = "", .use = "sig"});
  // Declared before handler, which is built from it, so it is destroyed after it.
  lib::runtime::Runtime rt;
  std::unique_ptr<authn::LocalValidationHandler> handler;
  // Fails every call, so an ok result cannot have come from the remote validator.
  authn::RemoteValidator remote = [](const lib::Context&, std::string_view) -> lib::Result<lib::tavrin::identity::runtime::ValidateInfo> {
    return lib::errors::New("not asked");
  };
  int serial = 0;

  Fixture() {
    auto h = authn::NewLocalValidationHandler(rt, std::make_shared<HeldKey>(key.Public()),
                                              {.Issuers = {"https://idp.example.test/pellix"}, .FetchInterval = {}, .RetryInterval = {}, .Audiences = {}});
    handler = std::move(*h);
  }
  // A typical token; serial makes each one new to the cache.
  std::string Token() {
    // Expiry is one hour ahead in whole seconds, which must outlast signing a full batch and the
    // run that uses it.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    lib::json::Value header = lib::json::Value(lib::json::Object{});
    header.Set("kid", "k1");
    header.Set("typ", "JWT");
    // iss repeats the configured issuer and tenant the "acme" passed to DoValidation; change them
    // together. The first token carries jti "1", the next "2".
    const std::string claims = R"({"iss":"https://idp.example.test/pellix","sub":"svc-reporting","cid":"reporting",)"
                               R"("aud":["ambry"],"groups":["readers","writers"],"tenant":"acme","jti":")" +
                               std::to_string(++serial) + R"(","exp":)" + std::to_string(exp) + "}";
    return *lib::jose::SignCompact(Algorithm::kRS256, key, header, claims);
  }
};

Fixture& Shared() {
  // Built on first use and shared, so serial runs on across benchmarks. It is a plain int, so
  // Token() must stay on one thread.
  static Fixture f;
  return f;
}

void CacheHit(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string token = f.Token();
  // This untimed call puts the token in the cache before the loop starts.
  if (!authn::DoValidation(lib::Context(), f.remote, f.handler.get(), "acme", token).info.ok()) {
    state.SkipWithError("first validation failed");
  }
  for (auto _ : state) {
    auto out = authn::DoValidation(lib::Context(), f.remote, f.handler.get(), "acme", token);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(CacheHit);

// Both the batch size and the fixed iteration count: next runs from 0 to 2999, and a higher count
// would index past the vector.
constexpr int kFreshTokens = 3000;

void FirstValidation(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<std::string> tokens;
  // Signed before the loop, so signing is not timed.
  for (int i = 0; i < kFreshTokens; ++i) tokens.push_back(f.Token());
  size_t next = 0;
  for (auto _ : state) {
    auto out = authn::DoValidation(lib::Context(), f.remote, f.handler.get(), "acme", tokens[next++]);
    if (!out.info.ok()) state.SkipWithError("validation failed");
  }
}
BENCHMARK(FirstValidation)->Iterations(kFreshTokens);

void BareVerify(benchmark::State& state) {
  Fixture& f = Shared();
  const std::string token = f.Token();
  auto jws = lib::jose::Jws::ParseCompact(token, authn::allowedSignatureAlgorithms);
  const lib::jose::Jwk pub = f.key.Public();
  for (auto _ : state) {
    // Creating and initialising the context is part of each timed verification.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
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
