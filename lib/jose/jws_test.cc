/*
 * Builds compact tokens from chosen header and payload texts, then checks what ParseCompact
 * refuses, what Verify answers for a given key and what SignCompact writes. Many tokens come from
 * Signed, which signs the encoded texts directly, so a header can take forms SignCompact would not
 * produce. Parse failures are matched by a fragment of their message, while failed verifications
 * are sorted by whether they are ErrBadSignature(). An Error is true when it holds a failure, so
 * EXPECT_FALSE around Verify means the signature matched.
 */
#include "lib/jose/jws.h"

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/base64/base64.h"
#include "lib/jose/keys_fixture_test.h"
#include "lib/jose/signature.h"

namespace lib::jose {
namespace {

// Includes the HMAC algorithms on purpose: their tokens have to get through parsing so that the
// refusal can be seen in Verify.
constexpr std::array kAll = {Algorithm::kHS256, Algorithm::kRS256, Algorithm::kES256, Algorithm::kES384,
                             Algorithm::kEdDSA, Algorithm::kES512, Algorithm::kHS384, Algorithm::kHS512,
                             Algorithm::kPS256, Algorithm::kPS384, Algorithm::kPS512, Algorithm::kRS384,
                             Algorithm::kRS512};
constexpr std::array kRs256Only = {Algorithm::kRS256};

std::string Part(std::string_view bytes) { return base64::EncodeBase64Url(bytes); }

// A token of the given header and payload texts, signed by key with alg.
std::string Signed(const std::string& header, const std::string& payload, const Jwk& key, Algorithm alg) {
  // The signature covers the encoded text with its dot, not the decoded JSON, so this same string
  // has to open the finished token.
  std::string input = Part(header) + "." + Part(payload);
  Result<std::string> sig = Sign(alg, key, input);
  // ASSERT macros need a function returning void, so a failed signing throws instead and gtest
  // fails the running test.
  if (!sig.ok()) throw std::runtime_error(sig.error().Message());
  return input + "." + Part(*sig);
}

TEST(JwsTest, ParsesAndVerifies) {
  const Jwk key = testkeys::Private("RSA-2048");
  const std::string token = Signed(R"({"alg":"RS256","kid":"k1","typ":"JWT"})", R"({"sub":"a"})", key, Algorithm::kRS256);
  Result<Jws> jws = Jws::ParseCompact(token, kRs256Only);
  ASSERT_TRUE(jws.ok()) << jws.error().Message();
  EXPECT_EQ(jws->alg(), Algorithm::kRS256);
  EXPECT_EQ(jws->kid(), "k1");
  EXPECT_TRUE(jws->x5c().empty());
  EXPECT_EQ(jws->payload(), R"({"sub":"a"})");
  // rfind finds the second dot, so the expected text keeps the dot between the parts but not the
  // one before the signature.
  EXPECT_EQ(jws->signing_input(), token.substr(0, token.rfind('.')));
  EXPECT_EQ(jws->header().Find("typ")->as_string(), "JWT");
  EXPECT_FALSE(jws->Verify(key.Public()));
  // Another RSA key still fits RS256, so the answer has to be a bad signature and not a key that
  // does not fit.
  EXPECT_TRUE(jws->Verify(testkeys::Private("RSA-3072").Public()).Is(ErrBadSignature()));
}

TEST(JwsTest, RefusesMalformedTokensBeforeAnyCrypto) {
  const Jwk key = testkeys::Private("RSA-2048");
  // The cases below are variations of this well-formed token. Those with a changed header reuse
  // its signature although it no longer matches, which does not matter because parsing leaves the
  // signature unchecked.
  const std::string good = Signed(R"({"alg":"RS256"})", R"({"sub":"a"})", key, Algorithm::kRS256);
  const std::string header = good.substr(0, good.find('.'));
  const std::string payload = Part(R"({"sub":"a"})");
  const std::string sig = good.substr(good.rfind('.') + 1);
  // A signature whose last character carries bits that must be zero
  // (256 bytes leave 4 unused bits in the last of 342 characters).
  std::string loose_sig = sig;
  // The last character holds two real bits, so it is A, Q, g or w, and the next character sets the
  // lowest unused bit: Q (010000) becomes R (010001). The text stays within the alphabet and would
  // decode to the same 256 bytes, so just the strict check can refuse it.
  loose_sig.back() = loose_sig.back() == 'A' ? 'B' : static_cast<char>(loose_sig.back() + 1);
  struct Case {
    const char* name;
    std::string token;
    // A fragment of the expected error, so a token refused for some other reason than the named
    // one still fails the test.
    const char* message;
  };
  // A trailing dot counts as a further, empty part, which makes the "four parts" case. In the size
  // case 16384 payload bytes encode to 21846 characters, over the limit even without the other
  // parts.
  const Case cases[] = {
      {"alg none", Part(R"({"alg":"none"})") + "." + payload + ".", "\"none\" is not accepted"},
      {"alg missing", Part(R"({"typ":"JWT"})") + "." + payload + "." + sig, "without \"alg\""},
      {"alg not text", Part(R"({"alg":["RS256"]})") + "." + payload + "." + sig, "not a string"},
      {"alg in other case", Part(R"({"alg":"rs256"})") + "." + payload + "." + sig, "not accepted"},
      {"two alg members", Part(R"({"alg":"RS256","alg":"none"})") + "." + payload + "." + sig, "repeated member \"alg\""},
      {"crit header", Part(R"({"alg":"RS256","crit":["exp"],"exp":1})") + "." + payload + "." + sig, "critical"},
      {"kid not text", Part(R"({"alg":"RS256","kid":1})") + "." + payload + "." + sig, "\"kid\" is not a string"},
      {"x5c not a list", Part(R"({"alg":"RS256","x5c":"MII"})") + "." + payload + "." + sig, "\"x5c\" is not an array"},
      {"header not an object", Part(R"(["RS256"])") + "." + payload + "." + sig, "header"},
      {"header not JSON", Part("alg=RS256") + "." + payload + "." + sig, "header"},
      {"empty header", "." + payload + "." + sig, "empty header"},
      {"two parts", header + "." + payload, "three parts"},
      {"four parts", header + "." + payload + "." + sig + ".", "three parts"},
      {"five parts", header + ".." + payload + "." + sig + "." + sig, "three parts"},
      {"padding", header + "." + payload + "." + sig + "==", "base64url"},
      {"plus in payload", header + "." + payload.substr(0, 4) + "+" + payload.substr(5) + "." + sig, "base64url"},
      {"slash in signature", header + "." + payload + "." + sig.substr(0, 10) + "/" + sig.substr(11), "base64url"},
      {"non-canonical last bits", header + "." + payload + "." + loose_sig, "trailing bits"},
      {"over the size limit", header + "." + Part(std::string(kMaxCompactSize, 'a')) + "." + sig, "longer than"},
  };
  for (const Case& c : cases) {
    Result<Jws> jws = Jws::ParseCompact(c.token, kAll);
    ASSERT_FALSE(jws.ok()) << c.name;
    EXPECT_NE(jws.error().Message().find(c.message), std::string::npos) << c.name << ": " << jws.error().Message();
  }
  // This token is well formed and properly signed, so the caller's list alone causes the refusal.
  Result<Jws> other_alg = Jws::ParseCompact(Signed(R"({"alg":"RS384"})", "{}", key, Algorithm::kRS384), kRs256Only);
  ASSERT_FALSE(other_alg.ok());
  EXPECT_NE(other_alg.error().Message().find("\"RS384\" is not accepted"), std::string::npos);
}

TEST(JwsTest, SizeLimitIsExact) {
  const std::string prefix = Part(R"({"alg":"RS256"})") + ".";
  const std::string sig = "." + Part(std::string(256, 's'));
  // The encoded header with its dot takes 21 characters and the signature with its dot 343, which
  // leaves 16384 - 21 - 343 = 16020 for the payload.
  const size_t fill = kMaxCompactSize - prefix.size() - sig.size();
  // A remainder of one character would carry six bits, less than a byte, and the token would be
  // refused for its encoding instead of showing the limit.
  ASSERT_NE(fill % 4, 1u);  // a payload text of this length is base64url
  const std::string at_limit = prefix + std::string(fill, 'A') + sig;
  ASSERT_EQ(at_limit.size(), kMaxCompactSize);
  Result<Jws> jws = Jws::ParseCompact(at_limit, kAll);
  EXPECT_TRUE(jws.ok()) << jws.error().Message();
  // The payload is now 16021 characters, a length base64url cannot have, so getting the size
  // message also shows that the size is checked before decoding.
  const std::string over = prefix + std::string(fill + 1, 'A') + sig;
  Result<Jws> too_long = Jws::ParseCompact(over, kAll);
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().Message().find("longer than 16384 bytes"), std::string::npos);
}

TEST(JwsTest, KeysNamedByTheTokenAreNeverUsed) {
  // The token carries its own key ("jwk"), a key URL ("jku", "x5u") and is
  // signed by that key: verification uses only the key it is given.
  const Jwk attacker = testkeys::Private("P-256");
  // Same curve and same "kid" as the token names, so this key fits ES256 and the signature is all
  // that can make verification fail.
  const Jwk ours = testkeys::Private("P-256/ours", {.kid = "ours", .alg = "", .use = ""});
  json::Value header = json::Value(json::Object{});
  header.Set("kid", "ours");
  header.Set("jwk", attacker.PublicJSON());
  header.Set("jku", "https://127.0.0.1:1/keys");
  header.Set("x5u", "https://127.0.0.1:1/cert");
  Result<std::string> token = SignCompact(Algorithm::kES256, attacker, header, R"({"sub":"a"})");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  Result<Jws> jws = Jws::ParseCompact(*token, kAll);
  ASSERT_TRUE(jws.ok()) << jws.error().Message();
  EXPECT_TRUE(jws->Verify(ours.Public()).Is(ErrBadSignature()));
  // Shows that the token really is signed by the key it carries, so the failure above comes from
  // the key passed in and not from a broken token.
  EXPECT_FALSE(jws->Verify(attacker.Public()));
}

TEST(JwsTest, HmacTokensParseButNeverVerify) {
  // HS256 keyed with the public key's PEM text or its modulus bytes: an
  // old confusion that turns a public key into a shared secret.
  EVP_PKEY* raw = testkeys::Raw("RSA-2048").get();
  const Jwk key = testkeys::Private("RSA-2048").Public();
  const std::string modulus = testkeys::BnParam(raw, "n");
  // The first secret is the serialized public JWK and the second the modulus as big-endian bytes;
  // both can be derived from the public key alone.
  for (const std::string& secret : {json::Serialize(key.PublicJSON()), modulus}) {
    const std::string input = Part(R"({"alg":"HS256","kid":"rsa"})") + "." + Part(R"({"sub":"a"})");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Computed with OpenSSL directly because Sign refuses the HMAC algorithms. The MAC is correct
    // for its secret, so a comparison using that secret would succeed.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    const std::string token = input + "." + Part(std::string(reinterpret_cast<char*>(mac), len));
    Result<Jws> jws = Jws::ParseCompact(token, kAll);
    ASSERT_TRUE(jws.ok()) << jws.error().Message();
    EXPECT_EQ(jws->alg(), Algorithm::kHS256);
    Error err = jws->Verify(key);
    ASSERT_TRUE(err);
    // Anything but a bad signature shows that the key was refused for the algorithm, not that a
    // MAC was compared and found different.
    EXPECT_FALSE(err.Is(ErrBadSignature()));
    EXPECT_NE(err.Message().find("shared secret"), std::string::npos) << err.Message();
  }
}

TEST(JwsTest, SignCompactPutsAlgFirstAndKeepsTheRest) {
  const Jwk key = testkeys::Private("Ed25519");
  json::Value extra = json::Value(json::Object{});
  // Has to be dropped: the algorithm argument decides the header's "alg", as the exact header text
  // below confirms.
  extra.Set("alg", "none");
  extra.Set("kid", "ed");
  extra.Set("x5c", json::Value(json::Array{"MIIB"}));
  Result<std::string> token = SignCompact(Algorithm::kEdDSA, key, extra, "payload");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // Comparing text rather than parsed members also pins the member order and the absence of
  // spaces.
  EXPECT_EQ(*base64::DecodeBase64Url(token->substr(0, token->find('.'))), R"({"alg":"EdDSA","kid":"ed","x5c":["MIIB"]})");
  Result<Jws> jws = Jws::ParseCompact(*token, kAll);
  ASSERT_TRUE(jws.ok());
  ASSERT_EQ(jws->x5c().size(), 1u);
  EXPECT_EQ(jws->x5c()[0], "MIIB");
  EXPECT_FALSE(jws->Verify(key.Public()));
  EXPECT_FALSE(SignCompact(Algorithm::kEdDSA, key, json::Value("x"), "p").ok());
  // A null header is allowed, so the missing private part is what fails here, and the HMAC
  // algorithm is what fails on the next line.
  EXPECT_FALSE(SignCompact(Algorithm::kEdDSA, key.Public(), json::Value(), "p").ok());
  EXPECT_FALSE(SignCompact(Algorithm::kHS256, key, json::Value(), "p").ok());
}

TEST(JwsTest, OneKeyVerifiesOnManyThreadsAtOnce) {
  // Key copies share one OpenSSL key; a key set handed to many requests
  // relies on that being safe.
  for (const char* kind : {"RSA-2048", "P-256", "Ed25519"}) {
    SCOPED_TRACE(kind);
    // Made before the threads start, because the fixture keeps its keys in a static map without a
    // lock.
    const Jwk key = testkeys::Private(kind);
    const Algorithm alg = key.kty() == KeyType::kRsa ? Algorithm::kRS256
                          : key.kty() == KeyType::kEc ? Algorithm::kES256
                                                      : Algorithm::kEdDSA;
    const Jwk shared = key.Public();
    const std::string token = Signed(R"({"alg":")" + std::string(AlgorithmName(alg)) + R"("})", "{}", key, alg);
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Each thread gets its own Jwk copy, made here on the spawning thread, while the token and
      // the counter are shared by reference.
      threads.emplace_back([&, copy = shared] {
        for (int i = 0; i < 50; ++i) {
          Result<Jws> jws = Jws::ParseCompact(token, kAll);
          if (jws.ok() && !jws->Verify(copy)) verified.fetch_add(1);
        }
      });
    }
    // The joins must come before the count is read and before the locals captured by reference go
    // out of scope. Eight threads of 50 rounds give 400.
    for (auto& t : threads) t.join();
    EXPECT_EQ(verified.load(), 8 * 50);
  }
}

}  // namespace
}  // namespace lib::jose
