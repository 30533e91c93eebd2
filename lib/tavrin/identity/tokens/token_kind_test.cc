/*
 * Checks how a token's header leads to a type, a detail and at last a policy class, with signed
 * tokens minted for a table of header combinations. The tokens are made on first use and shared by
 * the tests, which look them up by case name. The tables then pair a case name with the value or
 * the error expected, so a new header combination needs a row in kHeaders before a test can use
 * it.
 */
#include "lib/tavrin/identity/tokens/token_kind.h"

#include <gtest/gtest.h>

#include "lib/json/value.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/dorra_policy.h"
#include "lib/tavrin/identity/tokens/ostrel_policy.h"
#include "lib/tavrin/identity/tokens/pellix_policy.h"
#include "lib/tavrin/identity/tokens/selection.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::tokens {
namespace {

// The name is the key under which token() finds the minted result, so it must be unique in
// kHeaders.
struct HeaderCase {
  const char* name;
  const char* header;  // extra protected header members
  const char* claims;
};

// One token per header combination, minted once by the jose library.
const HeaderCase kHeaders[] = {
    {"none", "{}", "{}"},
    {"typ_jwt", R"({"typ":"JWT"})", "{}"},
    {"typ_at", R"({"typ":"at+jwt"})", "{}"},
    {"typ_interactive", R"({"typ":"Ostrel.interactive"})", "{}"},
    {"typ_lower", R"({"typ":"jwt"})", "{}"},
    {"typ_number", R"({"typ":5})", "{}"},
    {"type_jwt", R"({"type":"JWT"})", R"({"tenant":"acme"})"},
    {"type_number", R"({"type":5})", "{}"},
    {"typ_and_type", R"({"typ":"JWT","type":"JWT"})", "{}"},
    {"token_type_only", R"({"token_type":"dorra"})", "{}"},
    {"at_dorra", R"({"typ":"at+jwt","token_type":"dorra"})", "{}"},
    {"at_vu", R"({"typ":"at+jwt","token_type":"ostrel.vu"})", "{}"},
    {"at_qo", R"({"typ":"at+jwt","token_type":"ostrel.qo"})", "{}"},
    {"at_zurn", R"({"typ":"at+jwt","token_type":"ostrel.zurn"})", "{}"},
    {"at_pellix", R"({"typ":"at+jwt","token_type":"pellix"})", "{}"},
    {"at_number_detail", R"({"typ":"at+jwt","token_type":7})", "{}"},
    {"type_at_tenant", R"({"type":"at+jwt","token_type":"dorra"})", R"({"tenant":"acme"})"},
    {"type_at_no_tenant", R"({"type":"at+jwt"})", R"({"tenant":"  "})"},
    {"interactive_vu", R"({"typ":"Ostrel.interactive","token_type":"ostrel.vu"})", "{}"},
};

const json::Value& minted() {
  // Runs once per process, on the first call, since signing is needed only once for all tests. No
  // test changes the result, so their order does not matter.
  static const json::Value tokens = [] {
    json::Array list;
    for (const HeaderCase& c : kHeaders) {
      json::Value t{json::Object{}};
      t.Set("name", json::Value(c.name));
      t.Set("kid", json::Value("k1"));
      t.Set("alg", json::Value("RS256"));
      // Dereferenced without a check: the header and claims texts in kHeaders must be valid JSON.
      t.Set("header", *json::Parse(c.header));
      t.Set("claims", *json::Parse(c.claims));
      list.push_back(std::move(t));
    }
    // One key signs all tokens; its kid has to be the "k1" that each token asks for.
    json::Value request = *json::Parse(R"({"keys":[{"kid":"k1","kind":"RSA-2048"}]})");
    request.Set("tokens", json::Value(std::move(list)));
    return *ambry::testing::MintTokens(request).Find("tokens");
  }();
  return tokens;
}

// The name must be one of kHeaders, as the lookup is dereferenced directly.
std::string token(std::string_view name) { return std::string(minted().Find(name)->as_string()); }

// Expected outcome: a value, or the error it must be.
struct Want {
  // Read only when err is null; error rows leave it empty.
  std::string value;
  const Error* err = nullptr;
};

// The type comes from "typ" or "type" alone, matched exactly and with case: "jwt" and the number 5
// are refused, and so is a header with both members. "at_pellix" still passes, because the detail
// is not looked at in this step.
TEST(TokenTypeFrom, EveryHeaderCombination) {
  // The rows keep the address of this error, so it is bound to a reference and not copied.
  const Error& invalid = runtime::ErrInvalidTokenType();
  const std::pair<const char*, Want> cases[] = {
      {"none", {"", &invalid}},
      {"typ_jwt", {"JWT"}},
      {"typ_at", {"at+jwt"}},
      {"typ_interactive", {"Ostrel.interactive"}},
      {"typ_lower", {"", &invalid}},
      {"typ_number", {"", &invalid}},
      {"type_jwt", {"JWT"}},
      {"type_number", {"", &invalid}},
      {"typ_and_type", {"", &invalid}},
      {"token_type_only", {"", &invalid}},
      {"at_pellix", {"at+jwt"}},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Result<runtime::TokenType> got = TokenTypeFrom(token(name));
    if (want.err != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*want.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->value, want.value);
    }
  }
}

TEST(TokenTypeFrom, UnreadableTokenIsUnauthorizedWithReaderText) {
  // Empty, a single part, three parts, and three parts with an empty last one: each must fail in
  // the reader, before any header rule applies.
  for (const char* text : {"", "abc", "a.b.c", "e30.e30."}) {
    SCOPED_TRACE(text);
    Result<runtime::TokenType> got = TokenTypeFrom(text);
    ASSERT_FALSE(got.ok());
    // The typed error is checked and not just its text, since the status has to survive for
    // whoever answers the request.
    const httpx::IdentityError* ie = httpx::AsIdentityError(got.error());
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->StatusCode, 401);
    EXPECT_EQ(ie->Status, "Unauthorized");
    // The wording is the reader's own, so only its presence is checked.
    EXPECT_FALSE(ie->Message_.empty());
  }
}

// Gives one preset answer, value or error, for whatever token it is asked about. That also keeps
// the rule that a resolver answers the same each time.
class FixedResolver : public TokenTypeResolver {
 public:
  explicit FixedResolver(Result<runtime::TokenType> answer) : answer_(std::move(answer)) {}
  Result<runtime::TokenType> TokenTypeFrom(std::string_view) override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Result<runtime::TokenType> answer_;
};

TEST(TokenTypeFrom, ResolverDecidesAlone) {
  auto jwt = std::make_shared<FixedResolver>(runtime::TokenType{"JWT"});
  ValidationOptions o;
  o.TokenResolver = jwt;
  // Not a token at all, and a token whose header says otherwise.
  EXPECT_EQ(TokenTypeFrom("not a token", o)->value, "JWT");
  EXPECT_EQ(TokenTypeFrom(token("at_dorra"), o)->value, "JWT");
  // Succeeds on a text that is no token because "JWT" leads straight to the policy, without a read
  // of the detail.
  Result<TokenPolicyPtr> p = PolicyForToken("not a token", o);
  ASSERT_TRUE(p.ok());
  EXPECT_NE(dynamic_cast<const pellixTokenPolicy*>(p->get()), nullptr);

  const Error refused = runtime::ErrUnauthorized();
  // The resolver's error must come back as it is, not turned into the 401 that a read failure
  // gets.
  o.TokenResolver = std::make_shared<FixedResolver>(refused);
  EXPECT_TRUE(TokenTypeFrom(token("typ_jwt"), o).error().Is(refused));
  // A type no policy knows, which only a resolver can give.
  o.TokenResolver = std::make_shared<FixedResolver>(runtime::TokenType{"other"});
  // The minted token itself is a proper "JWT"; only the resolver's answer makes the choice fail.
  EXPECT_TRUE(PolicyForToken(token("typ_jwt"), o).error().Is(runtime::ErrInvalidTokenType()));
}

// "type_at_tenant" also carries the token_type "dorra" and still gives "ostrel.qo", which shows
// that "type" wins. Its twin without a usable tenant has a claim of two spaces, so blank must
// count as missing. "typ_at" has no token_type at all and fails like an unknown one.
TEST(ParseTokenTypeDetailFromToken, TypeBeforeTokenTypeAndTenantRule) {
  const Error& invalid_detail = runtime::ErrInvalidTokenTypeDetail();
  const std::pair<const char*, Want> cases[] = {
      {"at_dorra", {"dorra"}},
      {"at_vu", {"ostrel.vu"}},
      {"at_qo", {"ostrel.qo"}},
      {"at_zurn", {"ostrel.zurn"}},
      {"interactive_vu", {"ostrel.vu"}},
      {"at_pellix", {"", &invalid_detail}},
      {"at_number_detail", {"", &invalid_detail}},
      {"typ_at", {"", &invalid_detail}},
      {"type_at_tenant", {"ostrel.qo"}},
      {"type_at_no_tenant", {"", &authn::ErrTenantMissing()}},
      {"none", {"", &runtime::ErrInvalidTokenType()}},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Result<runtime::TokenTypeDetail> got = ParseTokenTypeDetailFromToken(token(name));
    if (want.err != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(*want.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->value, want.value);
    }
  }
  // A text that does not read fails here too, with the reader's error.
  EXPECT_FALSE(ParseTokenTypeDetailFromToken("abc").ok());
}

TEST(TokenTypeDetailFromContext, OnlyATypedNonEmptyDetail) {
  const Context base;
  EXPECT_TRUE(tokenTypeDetailFromContext(base).error().Is(runtime::ErrInvalidTokenTypeDetail()));
  // A plain string under the right key is not accepted: the value must have been stored as a
  // TokenTypeDetail.
  const Context plain = runtime::WithValue(base, runtime::IdentityTokenTypeDetailContextKey, std::string("dorra"));
  EXPECT_TRUE(tokenTypeDetailFromContext(plain).error().Is(runtime::ErrInvalidTokenTypeDetail()));
  const Context empty =
      runtime::WithValue(base, runtime::IdentityTokenTypeDetailContextKey, runtime::TokenTypeDetail{""});
  EXPECT_TRUE(tokenTypeDetailFromContext(empty).error().Is(runtime::ErrInvalidTokenTypeDetail()));
  const Context typed =
      runtime::WithValue(base, runtime::IdentityTokenTypeDetailContextKey, runtime::TokenTypeDetail{"dorra"});
  EXPECT_EQ(tokenTypeDetailFromContext(typed)->value, "dorra");
}

enum class Kind { kPellix, kDorra, kOstrel };

// Tells the policy class by cast. The last cast is an expectation, so an unknown class or a null
// pointer fails the test, though kOstrel is still returned.
Kind kindOf(const TokenPolicy* p) {
  if (dynamic_cast<const pellixTokenPolicy*>(p) != nullptr) return Kind::kPellix;
  if (dynamic_cast<const dorraTokenPolicy*>(p) != nullptr) return Kind::kDorra;
  EXPECT_NE(dynamic_cast<const ostrelTokenPolicy*>(p), nullptr);
  return Kind::kOstrel;
}

TEST(TokenPolicyFor, DetailTable) {
  const std::pair<const char*, Kind> cases[] = {
      {"pellix", Kind::kPellix}, {"dorra", Kind::kDorra},        {"ostrel.vu", Kind::kOstrel},
      {"ostrel.qo", Kind::kOstrel}, {"ostrel.zurn", Kind::kOstrel},
  };
  for (const auto& [detail, kind] : cases) {
    SCOPED_TRACE(detail);
    Result<TokenPolicyPtr> p = TokenPolicyFor(runtime::TokenTypeDetail{detail});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(kindOf(p->get()), kind);
  }
  // Details match whole and with case: "Pellix" and the bare prefix "ostrel" are refused, and
  // "jwt" is no detail.
  for (const char* bad : {"", "Pellix", "ostrel", "jwt"}) {
    EXPECT_TRUE(TokenPolicyFor(runtime::TokenTypeDetail{bad}).error().Is(runtime::ErrInvalidTokenTypeDetail()));
  }
}

// The whole path from a minted token to its policy. The same options go in for each row, and the
// Pellix rows must hand back the very pointer that was put in.
TEST(PolicyForToken, TypeThenDetailAndTheLocalValidatorOnlyForJWT) {
  // Never dereferenced: only carried.
  auto* lvh = reinterpret_cast<authn::LocalValidationHandler*>(0x10);
  ValidationOptions o;
  o.LocalValidationHandler = lvh;
  const std::pair<const char*, Kind> cases[] = {
      {"typ_jwt", Kind::kPellix},  {"type_jwt", Kind::kPellix},       {"at_dorra", Kind::kDorra},
      {"at_vu", Kind::kOstrel},    {"at_zurn", Kind::kOstrel},        {"interactive_vu", Kind::kOstrel},
      {"type_at_tenant", Kind::kOstrel},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    Result<TokenPolicyPtr> p = PolicyForToken(token(name), o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(kindOf(p->get()), kind);
    if (kind == Kind::kPellix) {
      EXPECT_EQ(dynamic_cast<const pellixTokenPolicy*>(p->get())->lvh(), lvh);
    }
  }
  // With default options the Pellix policy is still built, holding no validator.
  EXPECT_EQ(dynamic_cast<const pellixTokenPolicy*>(PolicyForToken(token("typ_jwt"))->get())->lvh(), nullptr);
  // The type "at+jwt" is accepted first; the refusal comes from the detail, so such a token cannot
  // reach the Pellix policy.
  EXPECT_TRUE(PolicyForToken(token("at_pellix"), o).error().Is(runtime::ErrInvalidTokenTypeDetail()));
  // Here the type step already fails, and its error is passed on.
  EXPECT_TRUE(PolicyForToken(token("typ_and_type"), o).error().Is(runtime::ErrInvalidTokenType()));
}

}  // namespace
}  // namespace lib::tavrin::identity::tokens
