/*
 * Table-driven checks of the requestx helpers, following a request from its Authorization header
 * and path to one agreed tenant. The first two tests pin how a bearer token and a path tenant are
 * cut out of raw text. The third feeds such pairs to ReconcileTenantFromClaims and separates a
 * refusal from a missing tenant. The last covers the names put on a client's context and the query
 * parameters used when a caller gives none.
 */
#include "lib/tavrin/identity/requestx/requestx.h"

#include <gtest/gtest.h>

#include "lib/observability/contextutils/contextutils.h"

namespace lib::tavrin::identity::requestx {
namespace {

// Expects the scheme to match by exact case and just one blank to be removed after it, so "Bearer
// x" keeps a leading blank in " x".
TEST(RequestxTest, BearerToken) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"Bearer abc", "abc"},       {"Bearer ", std::nullopt},   {"Bearer  x", " x"},
      {"bearer abc", std::nullopt}, {"Basic abc", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = lib::http::MakeRequest("GET", "/acme/x");
    // An empty entry adds no header, so that row covers a request without Authorization.
    if (*c.header) r.headers.Add("Authorization", c.header);
    EXPECT_EQ(AuthorizationTokenFromRequest(r), c.want) << c.header;
  }
  // With two Authorization values the first one counts.
  auto r = lib::http::MakeRequest("GET", "/");
  r.headers.Add("Authorization", "Bearer first");
  r.headers.Add("Authorization", "Bearer second");
  EXPECT_EQ(AuthorizationTokenFromRequest(r), "first");
}

// Expects dot segments to be resolved before percent-decoding: "/../acme/x" gives "acme", while
// "/%2E%2E/x" gives "..". A decoded slash stays inside its segment, as in "a/b".
TEST(RequestxTest, TenantFromPath) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/acme/ambry/records", "acme"}, {"acme/x", "acme"},      {"//acme", "acme"},
      {"/", std::nullopt},             {"/acme?x=1", "acme"},    {"/?x=/acme", std::nullopt},
      {"", std::nullopt},              {"/ acme /x", " acme "},  {"/../acme/x", "acme"},
      {"/ac%6De/x", "acme"},           {"/a%2Fb/x", "a/b"},      {"/%2E%2E/x", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(TenantFromPath(c.path), c.want) << c.path;
  auto r = lib::http::MakeRequest("GET", "/ac%6De/x?y=1");
  EXPECT_EQ(TenantFromRequestPath(&r), "acme");
  EXPECT_EQ(TenantFromRequestPath(nullptr), std::nullopt);
}

// A refusal is an error holding TenantMismatchError; a blank tenant on either side is a success
// without a value.
TEST(RequestxTest, ReconcileTenants) {
  struct Case {
    const char* name;
    const char* token;
    const char* path;
    std::optional<std::string> want;
    bool mismatch;
  } cases[] = {
      {"system token takes the path tenant", "system", "acme", "acme", false},
      {"equal tenants", " acme ", "acme", "acme", false},
      {"system path with system token", "system", "servicesNS", "system", false},
      {"system path refuses other tokens", "acme", "servicesNS", std::nullopt, true},
      {"system path refuses other tokens too", "acme", "system", std::nullopt, true},
      {"different tenants", "acme", "other", std::nullopt, true},
      {"invalid token tenant", "Evil/..", "system", std::nullopt, true},
      {"system token with an invalid path tenant", "system", "a/b", std::nullopt, true},
      {"empty token tenant", "  ", "acme", std::nullopt, false},
      {"empty path tenant", "acme", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = ReconcileTenantFromClaims(c.token, c.path);
    if (c.mismatch) {
      // ASSERT ends the test here, because the next line reads the error of a failed result.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().As<TenantMismatchError>(), nullptr) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  EXPECT_EQ(ReconcileTenantFromClaims("acme", "other").error().Message(),
            "tenant claim 'acme' does not match path tenant 'other'");
}

TEST(RequestxTest, OperationContextAndDefaults) {
  Context ctx = WithClientOperationContext(Context(), "identity/trova", "validateToken");
  EXPECT_EQ(lib::observability::contextutils::ComponentFrom(ctx), "identity/trova");
  EXPECT_EQ(lib::observability::contextutils::ClientOperationIDFrom(ctx), "validateToken");
  EXPECT_EQ(httpx::EncodeParams(DefaultParameters(std::nullopt)), "page_size=1000");
  // Given parameters replace the default and are not merged with it, so page_size disappears.
  EXPECT_EQ(httpx::EncodeParams(DefaultParameters(httpx::Params{{"a", {"1"}}})), "a=1");
  // The first of a caller's query sets; no sets or an empty list: the default.
  using Sets = std::optional<std::vector<httpx::Params>>;
  struct Case {
    Sets sets;
    std::string want;
  };
  // Sets(std::in_place) is a present but empty list, unlike std::nullopt.
  for (const Case& c : std::vector<Case>{{std::nullopt, "page_size=1000"},
                                         {Sets(std::in_place), "page_size=1000"},
                                         {Sets({httpx::Params{{"a", {"1"}}}, httpx::Params{{"b", {"2"}}}}), "a=1"}}) {
    EXPECT_EQ(httpx::EncodeParams(FirstParameters(c.sets)), c.want) << c.want;
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::requestx
