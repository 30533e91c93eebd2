// The published examples (testdata/known_answers.json): each token verifies
// with its key's public part and no longer does once changed; a
// deterministic algorithm reproduces the token byte for byte, the others
// sign something that verifies.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/jose/jws.h"
#include "lib/jose/signature.h"
#include "lib/json/value.h"

namespace lib::jose {
namespace {

constexpr std::array kAll = {Algorithm::kHS256, Algorithm::kRS256, Algorithm::kES256, Algorithm::kES384,
                             Algorithm::kEdDSA, Algorithm::kES512, Algorithm::kHS384, Algorithm::kHS512,
                             Algorithm::kPS256, Algorithm::kPS384, Algorithm::kPS512, Algorithm::kRS384,
                             Algorithm::kRS512};

json::Value LoadCases() {
  std::ifstream in(std::string(AMBRY_TESTDATA_DIR) + "/known_answers.json");
  std::stringstream text;
  text << in.rdbuf();
  Result<json::Value> v = json::Parse(text.str());
  if (!v.ok()) throw std::runtime_error(v.error().Message());
  return std::move(*v);
}

// The header members other than "alg", to sign the same header again.
json::Value HeaderWithoutAlg(const Jws& jws) {
  json::Value h = jws.header();
  h.Erase("alg");
  return h;
}

TEST(KnownAnswersTest, PublishedExamples) {
  const json::Value cases = LoadCases();
  ASSERT_GE(cases.Find("cases")->as_array().size(), 7u);
  for (const json::Value& c : cases.Find("cases")->as_array()) {
    const std::string name(c.Find("name")->as_string());
    SCOPED_TRACE(name);
    const std::string token(c.Find("token")->as_string());

    Result<Jwk> priv = JwkFromJSON(*c.Find("key"));
    ASSERT_TRUE(priv.ok()) << priv.error().Message();
    ASSERT_TRUE(priv->has_private());
    const Jwk pub = priv->Public();
    EXPECT_FALSE(pub.has_private());
    EXPECT_EQ(pub.PublicJSON().Find("d"), nullptr);

    Result<Jws> jws = Jws::ParseCompact(token, kAll);
    ASSERT_TRUE(jws.ok()) << jws.error().Message();
    EXPECT_EQ(jws->payload(), c.Find("payload")->as_string());
    Error err = jws->Verify(pub);
    EXPECT_FALSE(err) << err.Message();

    // One bit of the signature, or of the signed text, changed.
    std::string bad_sig = jws->signature();
    bad_sig[bad_sig.size() / 2] ^= 0x01;
    EXPECT_TRUE(VerifySignature(jws->alg(), pub, jws->signing_input(), bad_sig).Is(ErrBadSignature()));
    std::string bad_input(jws->signing_input());
    bad_input.back() ^= 0x01;
    EXPECT_TRUE(VerifySignature(jws->alg(), pub, bad_input, jws->signature()).Is(ErrBadSignature()));

    Result<std::string> again = SignCompact(jws->alg(), *priv, HeaderWithoutAlg(*jws), jws->payload());
    ASSERT_TRUE(again.ok()) << again.error().Message();
    if (c.Find("deterministic")->as_bool()) {
      EXPECT_EQ(*again, token);
    } else {
      EXPECT_NE(*again, token);
      Result<Jws> signed_again = Jws::ParseCompact(*again, kAll);
      ASSERT_TRUE(signed_again.ok()) << signed_again.error().Message();
      EXPECT_EQ(signed_again->signing_input(), jws->signing_input());
      err = signed_again->Verify(pub);
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace
}  // namespace lib::jose
