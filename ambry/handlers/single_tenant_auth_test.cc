/*
 * Runs requests through a handler chain with the single-tenant strategy in front and checks
 * status, refusal code, message and content type. Each fixture test first writes
 * cfg::SingleTenantConf, then builds a driver, then passes a table of cases to run. The order
 * matters because the strategy keeps the settings it read first. Behind the chain the operations
 * are unimplemented, so 501 is the sign that a request got past the authorization. The last two
 * tests call the helpers and the strategy selection directly.
 */
#include "ambry/handlers/single_tenant_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/handlers/chain_driver_test.h"
#include "restapi/operations/record_queries.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
using testing::ChainDriver;
namespace logging = lib::observability::logging;

// The tests also send it with the last letter changed and in lower case, to show that the
// comparison covers its whole length and its case.
constexpr const char* kToken = "ALPHA-BRAVO-CHARLIES";
constexpr const char* kKey = "symm-key";

class SingleTenantAuthTest : public ::testing::Test {
 protected:
  // The configuration is global to the process, so it is saved here and put back in TearDown, or
  // one test's mode and token would leak into the next.
  void SetUp() override { saved_ = cfg::SingleTenantConf; }
  void TearDown() override { cfg::SingleTenantConf = saved_; }

  // A driver whose strategy reads the configuration as it is now.
  static std::unique_ptr<ChainDriver> driver() {
    // A new strategy each time: its once_flag is unused, so it reads the configuration afresh. Set
    // the configuration before calling this, as a change made afterwards is not seen.
    return std::make_unique<ChainDriver>(std::make_shared<sTenantAuth>("SingleTenantConf"));
  }
  // The scheme is written with a capital B; a row in the token-mode test expects "bearer" to be
  // answered as if no token were sent.
  static ops::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  cfg::SingleTenantServiceConfigType saved_;
};

// code is compared with both the code and the end of the message, since a refusal uses one reason
// for the two. With nullptr only the status is checked, as for the /service/spec row, which
// expects a plain 404.
struct Case {
  const char* name;
  ops::TestRequest request;
  int status;          // 501: reached the (unimplemented) operation
  const char* code;    // refusal code, nullptr when it passed
};

// Uses EXPECT throughout, so one failing case does not hide the ones after it; the case name in
// the output tells which row failed.
void run(ChainDriver& d, const std::vector<Case>& cases) {
  for (const Case& tc : cases) {
    const ops::TestAnswer a = d.Serve(tc.request);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.body;
    if (tc.code != nullptr) {
      EXPECT_EQ(a.code(), tc.code) << tc.name;
      EXPECT_EQ(a.message(), std::string("Unable to authorize the request: ") + tc.code) << tc.name;
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json") << tc.name;
    }
  }
}

// A route that needs a token and is not on the unsupported list, so its answer depends on the
// token checks alone.
const std::string kRecords = "/acme/ambry/v1beta1/collections/c1/records/k1";

// The rows follow the order of the tests in Serve. Snapshot info shows it best: token "x" gives
// 401, while the right token gives 403, so the operation list is consulted only after the token
// has matched.
TEST_F(SingleTenantAuthTest, TokenModeChecksInOrder) {
  cfg::SingleTenantConf.ZurnK = false;
  cfg::SingleTenantConf.SingleTenantToken = kToken;
  auto d = driver();
  // A std::string copy, because the rows join it to literals such as "bearer ", which two char
  // pointers would not allow.
  const std::string t = kToken;
  run(*d, {
              {"ping needs no token", ops::GetRequest("/acme/ambry/v1beta1/ping"), 501, nullptr},
              {"liveness", ops::GetRequest("/service/liveness"), 501, nullptr},
              {"readiness", ops::GetRequest("/service/readiness"), 501, nullptr},
              {"no header", ops::GetRequest(kRecords), 400, "missing-token"},
              {"empty bearer", ops::GetRequest(kRecords, {{"Authorization", "Bearer "}}), 400, "missing-token"},
              {"lower-case scheme", ops::GetRequest(kRecords, {{"Authorization", "bearer " + t}}), 400,
               "missing-token"},
              {"wrong token", ops::GetRequest(kRecords, bearer("ALPHA-BRAVO-CHARLIEZ")), 401, "invalid-token"},
              {"token in other case", ops::GetRequest(kRecords, bearer("alpha-bravo-charlies")), 401,
               "invalid-token"},
              {"right token", ops::GetRequest(kRecords, bearer(t)), 501, nullptr},
              {"no tenant segment", ops::GetRequest("/service/spec", bearer(t)), 404, nullptr},
              {"unsupported with wrong token", ops::GetRequest(
                   "/acme/ambry/v1beta1/internal/collections/c1/snapshot/info", bearer("x")), 401, "invalid-token"},
              {"snapshot info", ops::GetRequest("/acme/ambry/v1beta1/internal/collections/c1/snapshot/info",
                                                bearer(t)), 403, "not allowed on Vyx"},
              {"export snapshot", ops::GetRequest("/acme/ambry/v1beta1/internal/collections/c1/snapshot/export",
                                                  bearer(t)), 403, "not allowed on Vyx"},
              {"export configuration", ops::GetRequest(
                   "/acme/ambry/v1beta1/internal/collections/c1/configure/export", bearer(t)), 403,
               "not allowed on Vyx"},
              {"configure export", ops::PutRequest("/acme/ambry/v1beta1/internal/collections/c1/configure/export",
                                                   "{}", bearer(t)), 403, "not allowed on Vyx"},
              {"get entitlements", ops::GetRequest(
                   "/acme/ambry/v1alpha1/commerce/subscribed-apps/a1/entitlements", bearer(t)), 403,
               "not allowed on Vyx"},
              {"set entitlements", ops::PutRequest(
                   "/acme/ambry/v1alpha1/commerce/subscribed-apps/a1/entitlements", "[]", bearer(t)), 403,
               "not allowed on Vyx"},
          });
}

// A first segment "system" is no pass: tenant administration through it
// needs the token like any request, and with it reaches its handler. The
// other unsupported operations stay refused whatever tenant the path names.
TEST_F(SingleTenantAuthTest, SystemPathsNeedTheTokenAndPassOnlyTenantAdministration) {
  cfg::SingleTenantConf.ZurnK = false;
  cfg::SingleTenantConf.SingleTenantToken = kToken;
  auto d = driver();
  const std::string t = kToken;
  // The rows pair up: creating a tenant is 400 without a token and 501 with it, while configuring
  // an export under "/system/" is 403 even with the token. The last row does the same through a
  // ".." segment.
  run(*d, {
              {"create tenant without token", ops::PostRequest("/system/ambry/v1beta1/tenants", R"({"tenant":"x"})"),
               400, "missing-token"},
              {"delete tenant without token", ops::NewRequest("DELETE", "/system/ambry/v1beta1/tenants/x"), 400,
               "missing-token"},
              {"list tenants without token", ops::GetRequest("/system/ambry/v1beta1/tenants"), 400, "missing-token"},
              {"system collection write without token",
               ops::PostRequest("/system/ambry/v1beta1/collections", R"({"name":"c"})"), 400, "missing-token"},
              {"system record read with wrong token",
               ops::GetRequest("/system/ambry/v1beta1/collections/c/records/k", bearer("nope")), 401,
               "invalid-token"},
              {"create tenant with token", ops::PostRequest("/system/ambry/v1beta1/tenants", R"({"tenant":"x"})",
                                                            bearer(t)), 501, nullptr},
              {"delete tenant with token", ops::NewRequest("DELETE", "/system/ambry/v1beta1/tenants/x", std::nullopt,
                                                           bearer(t)), 501, nullptr},
              {"system configure export", ops::PutRequest(
                   "/system/ambry/v1beta1/internal/collections/c1/configure/export", "{}", bearer(t)), 403,
               "not allowed on Vyx"},
              {"system export snapshot", ops::GetRequest(
                   "/system/ambry/v1beta1/internal/collections/c1/snapshot/export", bearer(t)), 403,
               "not allowed on Vyx"},
              {"system entitlements", ops::GetRequest(
                   "/system/ambry/v1alpha1/commerce/subscribed-apps/a1/entitlements", bearer(t)), 403,
               "not allowed on Vyx"},
              {"through system/..", ops::PutRequest(
                   "/system/../ambry/ambry/v1beta1/internal/collections/c1/configure/export", "{}", bearer(t)), 403,
               "not allowed on Vyx"},
          });
}

// With an empty configured token nothing may match, not even a token that looks empty, while
// exempt operations go on working.
TEST_F(SingleTenantAuthTest, NoConfiguredTokenAcceptsNoTokenAndSaysSoOnce) {
  cfg::SingleTenantConf.ZurnK = false;
  cfg::SingleTenantConf.SingleTenantToken = "";
  std::ostringstream out;
  // Installed before the driver is built, because the message is logged when the strategy reads
  // its settings, not when a request arrives.
  logging::SetGlobalLogger(logging::NewWithOutput("ambry-test", out));
  auto d = driver();
  // "Bearer" with one space is 400 missing-token in the token-mode test; with two spaces something
  // is left over that counts as a token, so it reaches the comparison and gets 401.
  run(*d, {
              {"empty-looking token", ops::GetRequest(kRecords, {{"Authorization", "Bearer  "}}), 401,
               "invalid-token"},
              {"any token", ops::GetRequest(kRecords, bearer("ALPHA-BRAVO-CHARLIES")), 401, "invalid-token"},
              {"ping still works", ops::GetRequest("/service/liveness"), 501, nullptr},
          });
  const std::string log = out.str();
  EXPECT_NE(log.find("Single tenant auth enabled but missing token in config"), std::string::npos) << log;
  // The capturing logger writes to out, a local stream, so it must be replaced before this test
  // returns. The checks above are EXPECTs, which do not leave the function early.
  logging::SetGlobalLogger(logging::NewNoOp());
}

// SingleTenantToken is set as well, to show that it opens nothing in this mode: sent as the bearer
// token it gets 401.
TEST_F(SingleTenantAuthTest, ContainerPlatformModeComparesTheRefererHmac) {
  cfg::SingleTenantConf.ZurnK = true;
  cfg::SingleTenantConf.Pass4SymmKey = kKey;
  cfg::SingleTenantConf.SingleTenantToken = kToken;
  auto d = driver();
  const std::string referer = "https://host/app/page";
  const std::string mac = hmacSha256Hex(kKey, referer);
  std::string upper = mac;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // Digits stay as they are; only a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Leaving out the Referer gives 400 rather than 401: without it there is no message to compute
  // the HMAC over.
  auto with = [&](const std::string& token, bool sendReferer) {
    ops::Headers h = bearer(token);
    if (sendReferer) h.emplace_back("Referer", referer);
    return ops::GetRequest(kRecords, h);
  };
  run(*d, {
              {"hmac", with(mac, true), 501, nullptr},
              {"upper-case hmac", with(upper, true), 501, nullptr},
              {"configured token is not the hmac", with(kToken, true), 401, "invalid-token"},
              {"no referer", with(mac, false), 400, "missing-signing-input"},
              {"hmac of another referer", with(hmacSha256Hex(kKey, "https://other"), true), 401, "invalid-token"},
              {"no token", ops::GetRequest(kRecords, {{"Referer", referer}}), 400, "missing-token"},
          });
}

// The missing token is found before the missing key, so a request without a token still gets 400
// and only one that brings a token gets 500. The exempt probe gets neither.
TEST_F(SingleTenantAuthTest, ContainerPlatformModeWithoutKey) {
  cfg::SingleTenantConf.ZurnK = true;
  cfg::SingleTenantConf.Pass4SymmKey = "";
  auto d = driver();
  run(*d, {
              {"no token", ops::GetRequest(kRecords), 400, "missing-token"},
              {"a token", ops::GetRequest(kRecords, bearer("abc")), 500, "missing-signing-key"},
              {"exempt", ops::GetRequest("/service/readiness"), 501, nullptr},
          });
}

// The request offers gzip, yet the refusal must come back as plain text with "no-store", so the
// layers around the strategy have to treat a refusal like this too.
TEST_F(SingleTenantAuthTest, RefusalsAreNotCompressedAndGetsAreNoStore) {
  cfg::SingleTenantConf.ZurnK = false;
  cfg::SingleTenantConf.SingleTenantToken = kToken;
  auto d = driver();
  const ops::TestAnswer a = d->Serve(ops::GetRequest(kRecords, {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_FALSE(a.headers.Has("Content-Encoding"));
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store");
  // The whole body is compared, which also fixes the order of the members: code first, then
  // message.
  EXPECT_EQ(a.body, R"({"code":"missing-token","message":"Unable to authorize the request: missing-token"})");
}

TEST(SingleTenantHelpersTest, HmacAndComparison) {
  // RFC 4231 test case 2.
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // Unequal lengths with a common start: a comparison over the shorter length alone would call
  // these equal.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(SingleTenantHelpersTest, StrategySelectionAndScopes) {
  SetAuthStrategy("SingleTenantConf");
  // Expects that nothing earlier in the same process selected another strategy, since a later
  // selection has no effect.
  SetAuthStrategy("MultiTenantConf");  // the first selection stays
  auto s = std::dynamic_pointer_cast<sTenantAuth>(tenantAuthStrategy());
  // ASSERT, not EXPECT: the cast gives null for any other strategy type, and the lines below
  // dereference s.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name(), "SingleTenantConf");
  lib::http::Request r = lib::http::MakeRequest("GET", "/acme/x");
  const Scope scopes[] = {"ambry.records.read"};
  // The scopes and the enforce flag change nothing: this strategy returns an empty error for any
  // arguments.
  EXPECT_TRUE(s->isRequestAccessAllowed(r, "acme", "c1", true, scopes).ok());
}

}  // namespace
}  // namespace ambry::handlers
