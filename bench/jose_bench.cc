// Token verification: OpenSSL's bare EVP_DigestVerify over a typical token's
// signing input, against parsing the compact token, checking the key fits,
// verifying and decoding the claims with a key already held.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>

#include <array>
#include <memory>
#include <string>

#include "lib/jose/claims.h"
#include "lib/jose/jws.h"
#include "lib/jose/keys_fixture_test.h"
#include "lib/jose/signature.h"

namespace {

using lib::jose::Algorithm;

// Used both when the fixture is made and in the timed parse, so an algorithm missing here fails at
// ParseCompact.
constexpr std::array kAllowed = {Algorithm::kRS256, Algorithm::kES256, Algorithm::kEdDSA};

struct Fixture {
  lib::jose::Jwk key;
  lib::jose::Jwk pub;
  std::string token;
  std::string input;
  std::string signature;  // as EVP_DigestVerify takes it (DER for ECDSA)
  Algorithm alg;
};

const Fixture& Make(Algorithm alg) {
  // Indexed by the enum's numeric value, which must stay below 13. Each fixture sits behind a
  // pointer, so references handed out earlier stay valid while other slots are filled.
  static std::array<std::unique_ptr<Fixture>, 13> made;
  auto& slot = made[static_cast<size_t>(alg)];
  if (slot) return *slot;
  // Whatever is neither RS256 nor ES256 gets the Ed25519 key, so a further algorithm needs its own
  // case here.
  const char* kind = alg == Algorithm::kRS256 ? "RSA-2048" : alg == Algorithm::kES256 ? "P-256" : "Ed25519";
  lib::jose::Jwk key = lib::jose::testkeys::Private(kind, {.kid = "k1", .alg = "", .use = "sig"});
  lib::json::Value header = lib::json::Value(lib::json::Object{});
  header.Set("kid", "k1");
  header.Set("typ", "JWT");
  const std::string claims =
      R"({"iss":"https://idp.example.test/acme/dorra/v1/rg/g1","sub":"svc-reporting","aud":["ambry"],)"
      R"("exp":4102444800,"iat":1767225600,"nbf":1767225600,"jti":"6f1c2d3e-4b5a-6978-8a9b-0c1d2e3f4a5b",)"
      R"("tenant":"acme","scope":"records.read records.write","token_type":"dorra"})";
  auto token = lib::jose::SignCompact(alg, key, header, claims);
  auto jws = lib::jose::Jws::ParseCompact(*token, kAllowed);
  std::string sig = jws->signature();
  // A JWS carries an ES256 signature as r and s, 32 bytes each and 64 in all, while
  // EVP_DigestVerify expects a DER sequence of two integers.
  if (alg == Algorithm::kES256) {
    ECDSA_SIG* es = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so ECDSA_SIG_free releases them too.
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    // The null pointer makes i2d_ECDSA_SIG allocate the buffer itself, so it is freed with
    // OPENSSL_free after its bytes are copied into sig.
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  // Taken before key is moved into the fixture below.
  lib::jose::Jwk pub = key.Public();
  slot = std::make_unique<Fixture>(
      Fixture{std::move(key), std::move(pub), *token, std::string(jws->signing_input()), sig, alg});
  return *slot;
}

void BareVerify(benchmark::State& state, Algorithm alg) {
  const Fixture& f = Make(alg);
  // OpenSSL verifies Ed25519 only with a null digest, so md has to be null for that algorithm.
  const EVP_MD* md = lib::jose::DigestOf(alg);
  for (auto _ : state) {
    // Allocating and freeing the context is timed too, as a cost of verifying a single token.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, f.pub.pkey());
    // Only 1 means a valid signature; 0 is a mismatch and a negative value an error.
    const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
                                    reinterpret_cast<const unsigned char*>(f.input.data()), f.input.size());
    EVP_MD_CTX_free(ctx);
    if (rc != 1) state.SkipWithError("bare verify failed");
    benchmark::DoNotOptimize(rc);
  }
}

void ParseAndVerify(benchmark::State& state, Algorithm alg) {
  const Fixture& f = Make(alg);
  for (auto _ : state) {
    auto jws = lib::jose::Jws::ParseCompact(f.token, kAllowed);
    // Verify runs only on a token that parsed, and the error it returns converts to true on
    // failure.
    if (!jws.ok() || jws->Verify(f.pub)) state.SkipWithError("verify failed");
    auto claims = lib::jose::DecodeClaims(jws->payload());
    benchmark::DoNotOptimize(claims);
  }
}

// Each pair shares a label and a fixture, so the gap between its two times is the cost of parsing,
// key checks and claims decoding.
BENCHMARK_CAPTURE(BareVerify, RS256_2048, Algorithm::kRS256);
BENCHMARK_CAPTURE(ParseAndVerify, RS256_2048, Algorithm::kRS256);
BENCHMARK_CAPTURE(BareVerify, ES256, Algorithm::kES256);
BENCHMARK_CAPTURE(ParseAndVerify, ES256, Algorithm::kES256);
BENCHMARK_CAPTURE(BareVerify, Ed25519, Algorithm::kEdDSA);
BENCHMARK_CAPTURE(ParseAndVerify, Ed25519, Algorithm::kEdDSA);

}  // namespace
