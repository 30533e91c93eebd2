/*
 * Signs tokens whose header carries a chosen "x5c" value and runs the certificate check on them.
 * Token and Leaf build the input from the key fixtures, and Check parses the token as the caller
 * of the check would, then passes on both the text and the parsed form. The check reports just one
 * error to its caller, so the tests tell failures apart by the logged message. For that the
 * fixture puts a capturing logger in the process-wide slot, which makes these tests unfit to run
 * in parallel within one process.
 */
#include "lib/tavrin/identity/authn/x5c.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "lib/base64/base64.h"
#include "lib/jose/keys_fixture_test.h"
#include "lib/observability/logging/logger.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authn/signed_token.h"
#include "testing/log_capture.h"

namespace lib::tavrin::identity::authn {
namespace {

namespace testkeys = jose::testkeys;
using jose::Algorithm;

// Encodes with padding. The buffer has 4 characters for each started group of 3 bytes, plus one
// for the NUL that EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9.
std::string StdBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off; a NUL left in place would become
  // part of the "x5c" entry.
  out.resize(static_cast<size_t>(n));
  return out;
}

// A token signed by signer whose "x5c" holds entries.
std::string Token(const jose::Jwk& signer, Algorithm alg, json::Value x5c) {
  json::Value header = json::Value(json::Object{});
  header.Set("kid", "k1");
  // A null x5c leaves the member out of the header altogether, which differs from an empty list.
  if (!x5c.is_null()) header.Set("x5c", std::move(x5c));
  return *jose::SignCompact(alg, signer, header, R"({"sub":"svc","tenant":"acme"})");
}

// A one-entry chain: the certificate made for the named fixture key, in standard base64 as the
// check expects.
json::Value Leaf(const char* kind) { return json::Value(json::Array{StdBase64(testkeys::Certificate(testkeys::Raw(kind).get()))}); }

class X5CTest : public ::testing::Test {
 protected:
  void SetUp() override { observability::logging::SetGlobalLogger(log_.logger()); }
  // Puts a no-op logger back, so that the process logger no longer refers to the capture once the
  // fixture is destroyed.
  void TearDown() override { observability::logging::SetGlobalLogger(observability::logging::NewNoOp()); }

  // The check of token, with the log line it wrote when it failed.
  X5CResult Check(const std::string& token, json::Value* claims) {
    Result<jose::Jws> jws = ParseSignedJWT(token);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has a result.
    // On a parse failure the check still runs, with a null parsed token.
    EXPECT_TRUE(jws.ok()) << jws.error().Message();
    return verifyClaimsFromX5CIfPresent(token, jws.ok() ? &*jws : nullptr, claims);
  }

  ambry::testing::LogCapture log_;
};

TEST_F(X5CTest, LeafKeyThatSignedTheTokenPasses) {
  for (auto [kind, alg] : {std::pair{"RSA-2048", Algorithm::kRS256}, std::pair{"P-256", Algorithm::kES256},
                           std::pair{"P-521", Algorithm::kES512}}) {
    SCOPED_TRACE(kind);
    json::Value claims;
    // The leaf comes from the same key kind that signs, so the signature verifies both for RSA and
    // for the two curves.
    X5CResult r = Check(Token(testkeys::Private(kind), alg, Leaf(kind)), &claims);
    EXPECT_TRUE(r.present);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(claims.Find("tenant")->as_string(), "acme");
  }
  // Entries after the leaf are not looked at.
  json::Value chain = Leaf("P-256");
  // The second entry could not be decoded as a certificate, so a pass shows that only the front of
  // the list is used.
  chain.as_array().push_back("not a certificate");
  json::Value claims;
  EXPECT_FALSE(Check(Token(testkeys::Private("P-256"), Algorithm::kES256, chain), &claims).err);
}

TEST_F(X5CTest, AbsentWhenThereIsNothingToCheck) {
  json::Value claims;
  // Without the member and with an empty list the outcome must be the same: not present and no
  // error.
  for (const std::string& token :
       {Token(testkeys::Private("P-256"), Algorithm::kES256, json::Value()),
        Token(testkeys::Private("P-256"), Algorithm::kES256, json::Value(json::Array{}))}) {
    X5CResult r = Check(token, &claims);
    EXPECT_FALSE(r.present);
    EXPECT_FALSE(r.err);
  }
  // A header the reader cannot decode counts as carrying no "x5c".
  for (const char* token : {"", "  ", "abc", ".a.b", "!!!.a.b", "WyJ4NWMiXQ.a.b"}) {
    // The null parsed token is deliberate: had an "x5c" been found, the check would have failed
    // with "parsed JWT is nil" instead of reporting absence.
    X5CResult r = verifyClaimsFromX5CIfPresent(token, nullptr, &claims);
    EXPECT_FALSE(r.present) << token;
    EXPECT_FALSE(r.err) << token;
  }
  // Absence is not a failure, so none of these calls may log.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(X5CTest, EveryFailureIsInvalidX5CWithItsReason) {
  const jose::Jwk p256 = testkeys::Private("P-256");
  const std::string leaf = json::Serialize(Leaf("P-256").as_array()[0]);
  struct Case {
    const char* name;
    std::string token;
    const char* logged;
  };
  // The cases stop at different steps. An Ed25519 leaf is refused by its key type, whereas an RSA
  // leaf on an ES256 token passes that test and fails later, when the key is tied to the header's
  // algorithm or used to verify.
  const Case cases[] = {
      {"leaf of another key", Token(p256, Algorithm::kES256, Leaf("P-256/other")),
       "x5c verification failed: JWT claims verification with x5c key failed"},
      {"leaf of an Ed25519 key", Token(testkeys::Private("Ed25519"), Algorithm::kEdDSA, Leaf("Ed25519")),
       "x5c verification failed: unsupported certificate public key type"},
      {"leaf of a 1024-bit RSA key", Token(testkeys::Private("RSA-2048"), Algorithm::kRS256, Leaf("RSA-1024")),
       "x5c verification failed: JWT claims verification with x5c key failed"},
      {"RSA leaf on an ES256 token", Token(p256, Algorithm::kES256, Leaf("RSA-2048")),
       "x5c verification failed: JWT claims verification with x5c key failed"},
      {"empty leaf", Token(p256, Algorithm::kES256, json::Value(json::Array{""})),
       "x5c verification failed: leaf certificate entry is empty or contains whitespace"},
      {"leaf with a blank", Token(p256, Algorithm::kES256, json::Value(json::Array{" " + std::string(leaf)})),
       "x5c verification failed: leaf certificate entry is empty or contains whitespace"},
      {"leaf not base64", Token(p256, Algorithm::kES256, json::Value(json::Array{"MII*"})),
       "x5c verification failed: unable to base64 decode leaf certificate"},
      {"leaf not a certificate", Token(p256, Algorithm::kES256, json::Value(json::Array{"bm90IGRlcg=="})),
       "x5c verification failed: unable to parse X.509 certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the count at exactly 1, even where cases share a message.
    // The logger has to be set again because it belongs to the capture just replaced.
    log_ = ambry::testing::LogCapture();
    observability::logging::SetGlobalLogger(log_.logger());
    json::Value claims;
    X5CResult r = Check(c.token, &claims);
    EXPECT_TRUE(r.present);
    EXPECT_TRUE(r.err.Is(ErrInvalidX5C()));
    // The destination stays null, because claims are written only after the signature and the
    // payload have both been accepted.
    EXPECT_TRUE(claims.is_null());
    EXPECT_EQ(log_.count(c.logged), 1u);
  }
  const std::string good = Token(p256, Algorithm::kES256, Leaf("P-256"));
  // Both pointers are null, yet only the parsed token is reported, since it is tested first. The
  // null claims pointer gets its own message in the next call, where the token is parsed.
  EXPECT_TRUE(verifyClaimsFromX5CIfPresent(good, nullptr, nullptr).err.Is(ErrInvalidX5C()));
  EXPECT_EQ(log_.count("x5c verification failed: parsed JWT is nil"), 1u);
  EXPECT_TRUE(Check(good, nullptr).err.Is(ErrInvalidX5C()));
  EXPECT_EQ(log_.count("x5c verification failed: claims destination is nil"), 1u);
}

}  // namespace
}  // namespace lib::tavrin::identity::authn
