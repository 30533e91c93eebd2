/*
 * Tests claim validation against a fixed time, so results do not depend on the real clock. Claims
 * are written as JSON text and go through DecodeClaims first, which means the validator sees
 * values as a real payload would give them. Tables pair each input with a part of the expected
 * message, or nullptr for acceptance.
 */
#include "lib/jose/claims.h"

#include <gtest/gtest.h>

#include <string>

namespace lib::jose {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Seconds since the epoch; the dates compared with the clock are offsets from it.
constexpr int64_t kNow = 1'800'000'000;

// Throws on text that does not decode, so a mistyped fixture fails the test instead of passing for
// a refused claim.
json::Value Claims(const std::string& text) {
  Result<json::Value> v = DecodeClaims(text);
  if (!v.ok()) throw std::runtime_error(v.error().Message());
  return std::move(*v);
}

// Returns text rather than a number, so that cases can append a fraction to it.
std::string At(int64_t offset) { return std::to_string(kNow + offset); }

TEST(ClaimsTest, DatesAgainstTheTimeWithLeeway) {
  Expected at_now;
  at_now.time = system_clock::time_point(seconds(kNow));
  struct Case {
    const char* name;
    std::string claims;
    const char* refusal;  // nullptr: accepted
  };
  // The default leeway of 60 s puts the edge between the 60 s and 61 s cases. A fraction moves the
  // date forward: At(-60) with ".5" is 59.5 s ago, and At(-61) with ".5" is 60.5 s ago.
  const Case cases[] = {
      {"valid", R"({"exp":)" + At(600) + "}", nullptr},
      {"expired 30 s ago", R"({"exp":)" + At(-30) + "}", nullptr},
      {"expired 60 s ago", R"({"exp":)" + At(-60) + "}", nullptr},
      {"expired 61 s ago", R"({"exp":)" + At(-61) + "}", "token is expired"},
      {"expired 59.5 s ago", R"({"exp":)" + At(-60) + ".5}", nullptr},
      {"expired 60.5 s ago", R"({"exp":)" + At(-61) + ".5}", "token is expired"},
      {"not before in 30 s", R"({"exp":)" + At(600) + R"(,"nbf":)" + At(30) + "}", nullptr},
      {"not before in 2 min", R"({"exp":)" + At(600) + R"(,"nbf":)" + At(120) + "}", "not valid yet"},
      {"issued in 2 min", R"({"exp":)" + At(600) + R"(,"iat":)" + At(120) + "}", "issued in the future"},
      {"no expiry", R"({"sub":"a"})", "\"exp\" missing"},
      {"expiry as text", R"({"exp":")" + At(600) + "\"}", "\"exp\" is not a numeric date"},
      {"not before as text", R"({"exp":)" + At(600) + R"(,"nbf":"0"})", "\"nbf\" is not a numeric date"},
      {"issued at as true", R"({"exp":)" + At(600) + R"(,"iat":true})", "\"iat\" is not a numeric date"},
      {"expiry beyond doubles", R"({"exp":1e400})", "\"exp\" is not a numeric date"},
  };
  for (const Case& c : cases) {
    Error err = ValidateClaims(Claims(c.claims), at_now);
    if (c.refusal == nullptr) {
      // An Error is true when it holds a failure, so false means the claims were accepted.
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      // Only a part of the message is compared, which tells the right refusal from another one
      // without fixing the full wording.
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  // Without a time, dates are not compared, but must still be dates.
  EXPECT_FALSE(ValidateClaims(Claims(R"({"exp":1})"), Expected{}));
  // "exp" is required only when a time is given.
  EXPECT_FALSE(ValidateClaims(Claims(R"({"sub":"a"})"), Expected{}));
  EXPECT_TRUE(ValidateClaims(Claims(R"({"exp":"soon"})"), Expected{}));
  // A shorter leeway counts.
  EXPECT_TRUE(ValidateClaims(Claims(R"({"exp":)" + At(-30) + "}"), at_now, seconds(10)));
}

TEST(ClaimsTest, IssuerSubjectIdAndAudience) {
  const json::Value claims =
      Claims(R"({"iss":"https://idp.test/acme","sub":"svc","jti":"j1","aud":["ambry","ostrel"]})");
  struct Case {
    const char* name;
    Expected want;
    const char* refusal;
  };
  // Builds an Expected with a single member set, so each case exercises one comparison alone.
  auto with = [](auto set) {
    Expected e;
    set(e);
    return e;
  };
  // "ostreld" differs from the listed "ostrel" by one letter at the end, which shows that
  // audiences are compared whole and not by prefix.
  const Case cases[] = {
      {"nothing expected", Expected{}, nullptr},
      {"issuer", with([](Expected& e) { e.issuer = "https://idp.test/acme"; }), nullptr},
      {"other issuer", with([](Expected& e) { e.issuer = "https://idp.test/beta"; }), "\"iss\" does not match"},
      {"subject", with([](Expected& e) { e.subject = "svc"; }), nullptr},
      {"other subject", with([](Expected& e) { e.subject = "other"; }), "\"sub\" does not match"},
      {"token id", with([](Expected& e) { e.id = "j1"; }), nullptr},
      {"other token id", with([](Expected& e) { e.id = "j2"; }), "\"jti\" does not match"},
      {"one audience of the list", with([](Expected& e) { e.audiences = {"ostrel"}; }), nullptr},
      {"any of several", with([](Expected& e) { e.audiences = {"x", "ambry"}; }), nullptr},
      {"other audience", with([](Expected& e) { e.audiences = {"ostreld"}; }), "expected audience"},
  };
  for (const Case& c : cases) {
    Error err = ValidateClaims(claims, c.want);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << c.name << ": " << err.Message();
    }
  }
  Expected ostrel;
  ostrel.audiences = {"ostrel"};
  // A single string is accepted in place of a list.
  EXPECT_FALSE(ValidateClaims(Claims(R"({"aud":"ostrel"})"), ostrel));
  EXPECT_TRUE(ValidateClaims(Claims(R"({"sub":"a"})"), ostrel));
  // The matching entry does not help: one non-string spoils the list.
  EXPECT_TRUE(ValidateClaims(Claims(R"({"aud":["ostrel",1]})"), ostrel));
  // An object is refused even though its key is the wanted name.
  EXPECT_TRUE(ValidateClaims(Claims(R"({"aud":{"ostrel":true}})"), ostrel));
  Expected issuer;
  issuer.issuer = "https://idp.test/acme";
  // An expected claim that is missing is a failure, not something to skip.
  EXPECT_TRUE(ValidateClaims(Claims(R"({"sub":"a"})"), issuer));
  // Unlike "aud", the issuer must be a string; a list holding the right value does not match.
  EXPECT_TRUE(ValidateClaims(Claims(R"({"iss":["https://idp.test/acme"]})"), issuer));
}

TEST(ClaimsTest, DecodeRefusesRepeatedClaimsAndNonObjects) {
  // In order: a repeated name, a list around an object, a bare string, empty text and a cut-off
  // object.
  for (const char* bad : {R"({"tenant":"acme","tenant":"beta"})", R"([{"sub":"a"}])", R"("claims")", "", "{"}) {
    EXPECT_FALSE(DecodeClaims(bad).ok()) << bad;
  }
  // A nested object is fine as a claim value.
  Result<json::Value> v = DecodeClaims(R"({"tenant":"acme","nested":{"a":1,"b":2}})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Find("tenant")->as_string(), "acme");
}

}  // namespace
}  // namespace lib::jose
