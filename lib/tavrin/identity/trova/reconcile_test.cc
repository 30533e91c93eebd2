/*
 * Table-driven check of how a request's tenant is settled from the token's tenant claim, the
 * tenant handed in from the URL, and an optional client that may recognise mock tokens. Tokens are
 * minted once and picked by name; each case then makes one call with its own log capture. The
 * returned optional and the WARN entries are checked together, so a refusal must be both returned
 * and logged, and an accepted tenant must log no warning.
 */
#include "lib/tavrin/identity/trova/reconcile.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/token_minter.h"

namespace lib::tavrin::identity::trova {
namespace {

namespace json = lib::json;

// A double that knows one token and answers one tenant for it.
class FakeMockClient : public RuntimeClient, public MockTenantSource {
 public:
  // From here to ValidateToken the overrides hold no state and answer null or empty values. What
  // the mock cases rely on is set by the two mock-token methods below.
  std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view) const override { return nullptr; }
  std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view) const override { return nullptr; }
  Result<TrovaPublicKeys> GetTrovaSigningKeys(const Context&) override { return TrovaPublicKeys{}; }
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context&, std::string_view) override {
    return std::vector<runtime::PermissionSet>{};
  }
  Result<PermissionList> ListMemberPermissions(const Context&, std::string_view, std::string_view,
                                               const std::optional<std::vector<httpx::Params>>&) override {
    return PermissionList{};
  }
  Result<runtime::ValidateInfo> ValidateToken(const Context&, std::string_view,
                                              const std::optional<std::vector<std::string>>&) override {
    return runtime::ValidateInfo{};
  }
  // An exact comparison, so a minted token passed along with this client still counts as a real
  // one and is judged by its claim, as the last case expects.
  bool IsMockToken(std::string_view token) const override { return token == "mock-token"; }
  std::pair<bool, std::string> GetMockTenantFromRequest(const lib::http::Request& r) const override {
    // The path picks the failure, so one and the same mock token can be tried with and without a
    // tenant.
    if (r.Path() == "/nowhere") return {false, ""};
    return {true, "mocked"};
  }
};

TEST(ReconcileTenantTest, FromRequestURLTenant) {
  json::Value minted = ambry::testing::MintTokens(*json::Parse(R"({
    "keys": [{"kid": "k", "kind": "P-256", "alg": "ES256"}],
    "tokens": [{"name": "system", "kid": "k", "alg": "ES256", "claims": {"tenant": "system"}},
               {"name": "beta", "kid": "k", "alg": "ES256", "claims": {"tenant": "beta"}},
               {"name": "bad", "kid": "k", "alg": "ES256", "claims": {"tenant": "evil.com"}},
               {"name": "none", "kid": "k", "alg": "ES256", "claims": {"sub": "s"}}]})"));
  // The name must be one minted above, as the lookups are dereferenced directly. The copy lets
  // each case own its token.
  auto token = [&](const char* name) { return std::string(minted.Find("tokens")->Find(name)->as_string()); };
  FakeMockClient mock;
  struct Case {
    const char* name;
    std::string token;
    const char* url_tenant;
    const RuntimeClient* client;
    std::optional<std::string> want;
    // An empty string asks for exactly one warning but leaves its text open.
    const char* warning;  // nullptr: none
    // Both the request target and the path expected in each warning. It stays on "/acme/..." even
    // where url_tenant is "system", so the tenant under test is the argument, not something read
    // from this path.
    const char* path = "/acme/ambry/v1beta1/collections";
  } cases[] = {
      {"system claim takes the path tenant", token("system"), "acme", nullptr, "acme", nullptr},
      {"system path with a system claim", token("system"), "system", nullptr, "system", nullptr},
      {"system path with a tenant claim", token("beta"), "system", nullptr, std::nullopt,
       "Unable to determine tenant from request: tenant claim 'beta' does not match path tenant 'system'"},
      {"servicesNS path with a tenant claim", token("beta"), "servicesNS", nullptr, std::nullopt, ""},
      {"equal tenants", token("beta"), " beta ", nullptr, "beta", nullptr},
      {"mismatch", token("beta"), "acme", nullptr, std::nullopt,
       "Unable to determine tenant from request: tenant claim 'beta' does not match path tenant 'acme'"},
      {"a claim that is no tenant name", token("bad"), "system", nullptr, std::nullopt, ""},
      {"no tenant claim", token("none"), "acme", nullptr, std::nullopt,
       "Unable to determine tenant from request: Tenant is missing in token claims "},
      {"no token", "", "acme", nullptr, std::nullopt, "Unable to determine tenant from request: token missing"},
      {"empty path tenant", token("beta"), "  ", nullptr, std::nullopt,
       "Unable to determine tenant from request: tenant missing from path"},
      {"mock token", "mock-token", "", &mock, "mocked", nullptr},
      {"mock token without a tenant", "mock-token", "acme", &mock, std::nullopt,
       "Unable to determine tenant from request: mock token tenant missing", "/nowhere"},
      {"a real token at the double", token("system"), "acme", &mock, "acme", nullptr},
  };
  for (const Case& c : cases) {
    // A new capture per case keeps the warnings of one case out of the count of the next.
    ambry::testing::LogCapture log;
    lib::http::Request request;
    request.target = c.path;
    request.context = log.context();
    EXPECT_EQ(ReconcileTenantFromRequestURLTenant(request, c.client, c.token, c.url_tenant), c.want) << c.name;
    std::vector<std::string> warnings;
    for (const auto& e : log.entries()) {
      if (e.Find("level")->as_string() == "WARN") {
        warnings.emplace_back(e.Find("message")->as_string());
        EXPECT_EQ(e.Find("path")->as_string(), c.path) << c.name;
      }
    }
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      EXPECT_EQ(warnings.size(), 1u) << c.name;
      // EXPECT_EQ does not stop the test on a wrong count, so warnings[0] needs its own check for
      // an empty list.
      if (*c.warning && !warnings.empty()) {
        EXPECT_EQ(warnings[0], c.warning) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace lib::tavrin::identity::trova
