// The development-mode identity on the real in-memory identity service and
// the real token middleware: initial contents, provisioning, the token
// gate, single-flight provisioning and the completion of a failed one.
#include "ambry/handlers/dev_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "ambry/cfg/config.h"
#include "ambry/handlers/multi_tenant_auth.h"
#include "lib/errors/error.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/tavrin/identity/auth_middleware.h"
#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "testing/log_capture.h"

namespace ambry::handlers {
namespace {

namespace mocks = lib::tavrin::identity::mocks;
namespace identity = lib::tavrin::identity;
namespace contextutils = lib::observability::contextutils;
namespace logging = lib::observability::logging;
using Strings = std::vector<std::string>;

// Gives a text such as full-123 that differs from test to test, so finding it in a log entry is no
// accident. The generator is shared and not locked; it is called from the test's main thread only.
std::string randomToken(std::string_view what) {
  static std::mt19937_64 gen(std::random_device{}());
  return std::string(what) + "-" + std::to_string(gen());
}

// One field of each item of a listing; the error's text when it failed.
template <class R, class F>
Strings collect(const lib::Result<R>& r, F field) {
  // A failed listing becomes a list with the error's text, so the comparison in the test fails and
  // prints the reason.
  if (!r.ok()) return {"error: " + r.error().Message()};
  Strings out;
  for (const auto& item : r->Items) out.push_back(field(item));
  return out;
}

// The permission texts each principal holds in tenant t once provisioned.
Strings fullAccess(const std::string& t) { return {t + ":*:*"}; }
// In the order of kRoles, because the lists are compared element by element.
Strings readOnly(const std::string& t) {
  return {t + ":ambry.testCollection*:catalog.datasets.read", t + ":ambry.testCollection*:ambry.records.read",
          t + ":ambry.testCollection*:ambry.indexes.read"};
}
Strings singleCollection(const std::string& t) {
  return {t + ":ambry.testCollection:catalog.*", t + ":ambry.testCollection:ambry.*"};
}

// Forwards to the service's own operations; counts tenant creations and
// can fail the n-th role creation once.
class countingClient : public mockIdentityClient {
 public:
  explicit countingClient(std::shared_ptr<mockIdentityClient> inner) : inner_(std::move(inner)) {}

  // The runtime operations and the additions pass straight through; CreateRole and CreateTenant do
  // more.
  std::shared_ptr<trova::RuntimeClient> CloneWithTenant(std::string_view t) const override {
    return inner_->CloneWithTenant(t);
  }
  std::shared_ptr<trova::RuntimeClient> CloneWithToken(std::string_view t) const override {
    return inner_->CloneWithToken(t);
  }
  lib::Result<trova::TrovaPublicKeys> GetTrovaSigningKeys(const lib::Context& c) override {
    return inner_->GetTrovaSigningKeys(c);
  }
  lib::Result<std::vector<identity::runtime::PermissionSet>> GetTokenPermissions(const lib::Context& c,
                                                                                 std::string_view t) override {
    return inner_->GetTokenPermissions(c, t);
  }
  lib::Result<trova::PermissionList> ListMemberPermissions(
      const lib::Context& c, std::string_view t, std::string_view m,
      const std::optional<std::vector<lib::tavrin::httpx::Params>>& q) override {
    return inner_->ListMemberPermissions(c, t, m, q);
  }
  lib::Result<identity::runtime::ValidateInfo> ValidateToken(const lib::Context& c, std::string_view t,
                                                             const std::optional<std::vector<std::string>>& i) override {
    return inner_->ValidateToken(c, t, i);
  }
  lib::Error AddGroupMember(const lib::Context& c, std::string_view t, std::string_view g,
                            std::string_view m) override {
    return inner_->AddGroupMember(c, t, g, m);
  }
  lib::Error AddGroupRole(const lib::Context& c, std::string_view t, std::string_view g, std::string_view r) override {
    return inner_->AddGroupRole(c, t, g, r);
  }
  lib::Error AddMember(const lib::Context& c, std::string_view t, std::string_view m) override {
    return inner_->AddMember(c, t, m);
  }
  lib::Error AddRolePermission(const lib::Context& c, std::string_view t, std::string_view r,
                               std::string_view p) override {
    return inner_->AddRolePermission(c, t, r, p);
  }
  lib::Error CreateGroup(const lib::Context& c, std::string_view t, std::string_view g) override {
    return inner_->CreateGroup(c, t, g);
  }
  lib::Error CreateRole(const lib::Context& c, std::string_view t, std::string_view r) override {
    // Counts over all tenants and attempts, and the failing call does not reach the service. With
    // failRole 3 the first attempt fails at its third role; the next attempt makes calls 4 to 6
    // and gets through. The count is 1 at the first call, so a failRole of 0 does not match.
    if (++roles == failRole) return lib::errors::New("injected failure");
    return inner_->CreateRole(c, t, r);
  }
  lib::Error CreateTenant(const lib::Context& c, std::string_view t) override {
    // Counted before the call, so a run that meets an existing tenant counts as well. Unless a
    // test calls it directly, this is the number of provisioning runs.
    ++tenants;
    return inner_->CreateTenant(c, t);
  }

  // Atomic, because requests are served from many threads in the concurrent test.
  std::atomic<int> tenants{0}, roles{0};
  // A plain int: tests set it before they serve the first request.
  int failRole = 0;  // 0: none fails

 private:
  std::shared_ptr<mockIdentityClient> inner_;
};

// Builds the whole chain anew for each test. The last handler records the permissions the
// middleware put into the context and answers 204, so a 204 means that the request passed the
// middleware. The configuration and the global logger belong to the process, so they are saved and
// put back for the tests that follow.
class DevIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cfg::DevTokens;
    // The tokens and the logger have to be in place before the service is made, because making it
    // reads the tokens and warns about empty ones.
    cfg::DevTokens = {randomToken("full"), randomToken("read"), randomToken("single")};
    savedLogger_ = logging::globalLogger();
    logging::SetGlobalLogger(log_.logger());
    service_ = NewDevelopmentIdentityService();
    client_ = std::make_shared<countingClient>(MockIdentityClientOf(service_));
    // Token checks go to the service and provisioning goes through the counting client. Both end
    // at service_, as createMockAuthHandler requires.
    layer_ = createMockAuthHandler(service_, client_);
    chain_ = layer_([this](lib::http::ResponseWriter& w, lib::http::Request& r) {
      {
        // Requests come from several threads in one test. A check_ must not call serve, which
        // would come back to this lock.
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(identity::PrincipalPermissionsFrom(r.context));
        if (check_) check_(r);
      }
      w.WriteHeader(204);
    });
  }
  void TearDown() override {
    logging::SetGlobalLogger(savedLogger_);
    cfg::DevTokens = saved_;
  }

  // A request as the chain hands it over: the path's tenant in the context.
  int serve(const std::string& path, const std::string& token) {
    lib::http::Request r = lib::http::MakeRequest("GET", path);
    std::optional<std::string> tenant = identity::requestx::TenantFromPath(path);
    // Serve reads the tenant from the context. A path without one leaves it empty, and then
    // nothing is provisioned.
    r.context = contextutils::WithTenantID(log_.context(), tenant.value_or(""));
    // With an empty token the header is left out altogether, which is how a request without a
    // token looks.
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    lib::http::ResponseRecorder w;
    chain_(w, r);
    return w.status();
  }
  // CloneWithToken promises only a RuntimeClient, while ListTenants belongs to mockAPIClient. The
  // static cast checks nothing, so it relies on the service cloning itself as its own type.
  Strings tenants() const {
    // Listed as principalA, who may read every tenant.
    auto reader = std::static_pointer_cast<mocks::mockAPIClient>(service_->CloneWithToken(cfg::DevTokens.FullAccess));
    return collect(reader->ListTenants(lib::Context()), [](const auto& t) { return t.Name; });
  }
  // What the service itself gives principal in tenant t (through a clone
  // acting with some token).
  Strings permissionsOf(const std::string& t, std::string_view principal) const {
    // The token says who asks and the argument says about whom, so the full-access token serves
    // for all three principals.
    auto c = service_->CloneWithToken(cfg::DevTokens.FullAccess);
    auto p = c->ListMemberPermissions(lib::Context(), t, principal);
    // The error's text keeps a failed lookup from passing for a principal without permissions.
    return p.ok() ? p->Items : Strings{"error: " + p.error().Message()};
  }
  // Each list has to match exactly, so one group or role still missing makes this false.
  bool complete(const std::string& t) const {
    return permissionsOf(t, kFullAccessPrincipal) == fullAccess(t) &&
           permissionsOf(t, kReadOnlyPrincipal) == readOnly(t) &&
           permissionsOf(t, kSingleCollectionPrincipal) == singleCollection(t);
  }

  cfg::DevTokensConfig saved_;
  logging::Logger savedLogger_;
  ambry::testing::LogCapture log_;
  std::shared_ptr<mocks::mockAPIClient> service_;
  std::shared_ptr<countingClient> client_;
  lib::http::Middleware layer_;
  lib::http::HandlerFunc chain_;
  std::mutex mu_;
  // A refused request adds no entry, so the size is the number of requests that passed.
  std::vector<lib::Result<Strings>> seen_;            // guarded by mu_
  std::function<void(const lib::http::Request&)> check_;  // run under mu_
};

TEST_F(DevIdentityTest, ServiceStartsWithTheSystemTenantAndTheThreePrincipals) {
  EXPECT_EQ(tenants(), Strings{"system"});
  const lib::Context ctx;
  EXPECT_EQ(collect(service_->ListMembers(ctx, "system"), [](const auto& m) { return m.Name; }),
            Strings{"principalA"});
  EXPECT_EQ(permissionsOf("system", kFullAccessPrincipal), Strings{"system:*:*"});
  // principalReadOnly is not a member of system. The expected answer is an empty list and not an
  // error.
  EXPECT_EQ(permissionsOf("system", kReadOnlyPrincipal), Strings{});
  EXPECT_EQ(collect(service_->ListGroupRoles(ctx, "system", "system_group"), [](const auto& r) { return r.Role; }),
            Strings{"system_role"});

  // Each configured token names its principal.
  const struct {
    std::string token;
    std::string_view principal;
  } principals[] = {{cfg::DevTokens.FullAccess, kFullAccessPrincipal},
                    {cfg::DevTokens.ReadOnly, kReadOnlyPrincipal},
                    {cfg::DevTokens.SingleCollection, kSingleCollectionPrincipal}};
  // system has only principalA, so a tenant with all three as members is made by hand. It gets no
  // roles, as this part is about names only.
  ASSERT_TRUE(client_->CreateTenant(ctx, "t0").ok());
  for (std::string_view p : {kFullAccessPrincipal, kReadOnlyPrincipal, kSingleCollectionPrincipal}) {
    ASSERT_TRUE(client_->AddMember(ctx, "t0", p).ok());
  }
  for (const auto& p : principals) {
    // The clone acts with the token under test, so the name it reports comes from that token.
    auto info = service_->CloneWithToken(p.token)->ValidateToken(ctx, "t0");
    ASSERT_TRUE(info.ok()) << p.principal;
    EXPECT_EQ(info->Name, p.principal);
  }
}

TEST_F(DevIdentityTest, OnlyTheDevelopmentTokensPassTheResolver) {
  mockRuntimeClient detector(service_);
  mockTokenTypeResolver resolver(std::make_shared<mockRuntimeClient>(service_));
  // Besides the empty token, the refused rows are near misses: a trailing space, the first
  // character cut off, and a text in three dotted parts that is not configured. The match has to
  // be exact, and the form of a token does not help it.
  const struct {
    std::string token;
    bool accepted;
  } cases[] = {
      {cfg::DevTokens.FullAccess, true},
      {cfg::DevTokens.ReadOnly, true},
      {cfg::DevTokens.SingleCollection, true},
      {"", false},
      {cfg::DevTokens.FullAccess + " ", false},
      {cfg::DevTokens.FullAccess.substr(1), false},
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.e30.c2ln", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detector.IsMockToken(c.token), c.accepted) << c.token;
    lib::Result<identity::runtime::TokenType> type = resolver.TokenTypeFrom(c.token);
    if (c.accepted) {
      ASSERT_TRUE(type.ok()) << c.token;
      EXPECT_EQ(type->value, "JWT");
    } else {
      ASSERT_FALSE(type.ok()) << c.token;
      EXPECT_TRUE(type.error().Is(identity::runtime::ErrUnauthorized()));
    }
  }

  // With no tokens configured, no principal has one and nothing passes.
  EXPECT_EQ(log_.count("Development token not configured: its principal cannot sign in"), 0u);
  cfg::DevTokens = {};
  // One token of three is set, so the new service warns twice, in the order of its principal list.
  cfg::DevTokens.ReadOnly = randomToken("read");
  auto bare = NewDevelopmentIdentityService();
  const std::vector<lib::json::Value> unset =
      log_.withMessage("Development token not configured: its principal cannot sign in");
  ASSERT_EQ(unset.size(), 2u);
  EXPECT_EQ(ambry::testing::LogCapture::text(unset[0], "principal"), "principalA");
  EXPECT_EQ(ambry::testing::LogCapture::text(unset[1], "principal"), "principalSingleCollection");
  // Two principals of this service have an empty token, and an empty token in a request must not
  // be taken for theirs.
  mockRuntimeClient none(bare);
  EXPECT_FALSE(none.IsMockToken(""));
  EXPECT_FALSE(mockTokenTypeResolver(std::make_shared<mockRuntimeClient>(bare)).TokenTypeFrom("").ok());
}

// The service is not asked about the tenant here: t1 is found although it was not created.
TEST_F(DevIdentityTest, MockTenantIsThePathsFirstSegment) {
  mockRuntimeClient c(service_);
  const struct {
    const char* path;
    bool found;
    const char* tenant;
  } cases[] = {{"/t1/ambry/v1beta1/collections", true, "t1"}, {"/system/x", true, "system"}, {"/", false, ""}};
  for (const auto& k : cases) {
    auto [found, tenant] = c.GetMockTenantFromRequest(lib::http::MakeRequest("GET", k.path));
    EXPECT_EQ(found, k.found) << k.path;
    EXPECT_EQ(tenant, k.tenant) << k.path;
  }
}

TEST_F(DevIdentityTest, FirstRequestProvisionsTheTenantForAllThreePrincipals) {
  // The request carries the read-only token, yet it has to set up all three principals and not
  // just its own.
  ASSERT_EQ(serve("/t1/ambry/v1beta1/collections", cfg::DevTokens.ReadOnly), 204);
  EXPECT_EQ(tenants(), (Strings{"system", "t1"}));
  EXPECT_TRUE(complete("t1"));
  const Strings members = collect(service_->ListMembers(lib::Context(), "t1"), [](const auto& m) { return m.Name; });
  ASSERT_GE(members.size(), 3u);
  // Stepping back three needs the size check above. Only the last three are compared, in the order
  // of kMembers, so members listed before them do no harm.
  EXPECT_EQ(Strings(members.end() - 3, members.end()),
            (Strings{"principalA", "principalReadOnly", "principalSingleCollection"}));
  const struct {
    const char* group;
    const char* member;
    const char* role;
  } groups[] = {{"mock_group", "principalA", "mock_role"},
                {"mock_readOnlyGroup", "principalReadOnly", "mock_read_only_role"},
                {"mock_singleCollectionGroup", "principalSingleCollection", "mock_single_collection_role"}};
  for (const auto& g : groups) {
    const Strings in =
        collect(service_->ListGroupMembers(lib::Context(), "t1", g.group), [](const auto& m) { return m.Principal; });
    const Strings roles =
        collect(service_->ListGroupRoles(lib::Context(), "t1", g.group), [](const auto& r) { return r.Role; });
    // Further members of a group are allowed, but its roles must be exactly the one in the table.
    EXPECT_NE(std::find(in.begin(), in.end(), g.member), in.end()) << g.group;
    EXPECT_EQ(roles, Strings{g.role}) << g.group;
  }
  // The token's permissions reached the next handler.
  ASSERT_EQ(seen_.size(), 1u);
  ASSERT_TRUE(seen_[0].ok());
  EXPECT_EQ(*seen_[0], readOnly("t1"));

  // Later requests find it provisioned and do no work.
  ASSERT_EQ(serve("/t1/ambry/v1beta1/collections", cfg::DevTokens.FullAccess), 204);
  ASSERT_EQ(serve("/t1/ambry/v1beta1/collections", cfg::DevTokens.SingleCollection), 204);
  // Three requests made one creation: the provisioning record answered the later two.
  EXPECT_EQ(client_->tenants, 1);
  EXPECT_EQ(*seen_[1], fullAccess("t1"));
  EXPECT_EQ(*seen_[2], singleCollection("t1"));
}

TEST_F(DevIdentityTest, OtherRequestsAreRefusedAndProvisionNothing) {
  // The t2 rows show that a refused token leaves no tenant behind. The system rows show that this
  // tenant skips provisioning and still goes through the middleware, which refuses a principal
  // that is not its member.
  const struct {
    const char* name;
    std::string path;
    std::string token;
    int status;
  } cases[] = {
      {"no token", "/t2/ambry/v1beta1/collections", "", 401},
      {"unknown token", "/t2/ambry/v1beta1/collections", "unknown-token", 401},
      {"a development token with a suffix", "/t2/ambry/v1beta1/collections", cfg::DevTokens.FullAccess + "x", 401},
      {"system is never provisioned", "/system/ambry/v1beta1/tenants", cfg::DevTokens.FullAccess, 204},
      {"system holds only principalA", "/system/ambry/v1beta1/tenants", cfg::DevTokens.ReadOnly, 401},
  };
  // All rows run against one fixture, so the checks below cover the five requests together.
  for (const auto& c : cases) EXPECT_EQ(serve(c.path, c.token), c.status) << c.name;
  EXPECT_EQ(tenants(), Strings{"system"});
  EXPECT_EQ(client_->tenants, 0);
  // One entry for five requests: only principalA on system reached the last handler.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(*seen_[0], Strings{"system:*:*"});
}

TEST_F(DevIdentityTest, FailedProvisioningIsCompletedByTheNextRequest) {
  // The third role is mock_single_collection_role, so the first attempt leaves the tenant, its
  // members and two roles, but no group.
  client_->failRole = 3;
  // The members were added before the failure, so the middleware lets principalA in although it
  // has no permission yet.
  EXPECT_EQ(serve("/t3/ambry/v1beta1/collections", cfg::DevTokens.FullAccess), 204);
  EXPECT_EQ(log_.count("failed to add tenant auth to mock client"), 1u);
  EXPECT_FALSE(complete("t3"));
  // The groups come after the roles: principalA holds nothing yet.
  EXPECT_EQ(*seen_[0], Strings{});

  // Another principal's request takes over, since the record is kept by tenant and not by token.
  EXPECT_EQ(serve("/t3/ambry/v1beta1/collections", cfg::DevTokens.SingleCollection), 204);
  EXPECT_TRUE(complete("t3"));
  EXPECT_EQ(*seen_[1], singleCollection("t3"));
  // The second run met the existing tenant, and the conflict counted as done.
  EXPECT_EQ(client_->tenants, 2);
  EXPECT_EQ(log_.count("failed to add tenant auth to mock client"), 1u);
  EXPECT_EQ(serve("/t3/ambry/v1beta1/collections", cfg::DevTokens.FullAccess), 204);
  // Still two: the completed tenant is not provisioned a third time.
  EXPECT_EQ(client_->tenants, 2);
}

TEST_F(DevIdentityTest, ConcurrentFirstRequestsAllSeeCompleteProvisioning) {
  std::atomic<int> incomplete{0};
  // Looks at the tenant from inside the last handler, while the request is being served. A waiter
  // let through before the final step would be counted here.
  check_ = [&](const lib::http::Request&) {
    if (!complete("t4")) ++incomplete;
  };
  const std::string tokens[] = {cfg::DevTokens.FullAccess, cfg::DevTokens.ReadOnly, cfg::DevTokens.SingleCollection};
  // The threads spin on this flag to start close together; otherwise the first could finish
  // provisioning before the others exist.
  std::atomic<bool> go{false};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // With 64 threads and i % 3, the first token is used 22 times and the other two 21 times each.
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      if (serve("/t4/ambry/v1beta1/collections", tokens[i % 3]) == 204) ++ok;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 64);
  EXPECT_EQ(incomplete, 0);
  // One thread did the work; the others waited for it or found it done.
  EXPECT_EQ(client_->tenants, 1);
  ASSERT_EQ(seen_.size(), 64u);
  for (const auto& s : seen_) {
    ASSERT_TRUE(s.ok());
    // The threads finish in no fixed order, so an entry need only be one of the three lists.
    EXPECT_TRUE(*s == fullAccess("t4") || *s == readOnly("t4") || *s == singleCollection("t4"));
  }
}

TEST_F(DevIdentityTest, TokensAreNeverLogged) {
  // The second role fails on the first request, so the error entry is written too and gets
  // searched. The next request completes the tenant.
  client_->failRole = 2;
  // The handlers' scope checks write their debug entries in this mode.
  check_ = [](const lib::http::Request& r) {
    const Scope scopes[] = {"ambry.records.read"};
    lib::Result<Strings> p = identity::PrincipalPermissionsFrom(r.context);
    // Called for the entries it writes; its answer does not matter here.
    if (p.ok()) (void)CheckAccess(r.context, "t5:ambry.c1", *p, false, scopes);
  };
  serve("/t5/ambry/v1beta1/collections", cfg::DevTokens.FullAccess);
  serve("/t5/ambry/v1beta1/collections", cfg::DevTokens.ReadOnly);
  serve("/t5/ambry/v1beta1/collections", cfg::DevTokens.SingleCollection);
  serve("/t5/ambry/v1beta1/collections", "unknown-token");
  serve("/system/ambry/v1beta1/tenants", cfg::DevTokens.ReadOnly);
  const std::vector<lib::json::Value> entries = log_.entries();
  // With no entries the loop below would pass without having looked at anything.
  ASSERT_FALSE(entries.empty());
  bool debug = false;
  for (const lib::json::Value& e : entries) {
    // The entry is searched as a whole, so a token is found in whatever field it stands.
    const std::string line = lib::json::Serialize(e);
    debug = debug || ambry::testing::LogCapture::text(e, "level") == "DEBUG";
    for (const std::string& t :
         {cfg::DevTokens.FullAccess, cfg::DevTokens.ReadOnly, cfg::DevTokens.SingleCollection}) {
      EXPECT_EQ(line.find(t), std::string::npos) << line;
    }
  }
  // Shows that debug entries were among those searched, and not switched off.
  EXPECT_TRUE(debug) << "the debug entries were not written";
}

TEST(TenantProvisioningTest, AThrownAttemptLeavesTheTenantToTheNextCaller) {
  tenantProvisioning p;
  int runs = 0;
  // The exception has to reach the caller, and the claim has to go on the way. If it stayed, the
  // next Ensure would wait without end.
  EXPECT_THROW((void)p.Ensure("t", [&]() -> lib::Error { ++runs; throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(p.Provisioned("t"));
  EXPECT_TRUE(p.Ensure("t", [&] { ++runs; return lib::Error(); }).ok());
  EXPECT_TRUE(p.Provisioned("t"));
  EXPECT_TRUE(p.Ensure("t", [&] { ++runs; return lib::Error(); }).ok());
  // The thrown attempt and the successful one ran; the third call found the tenant done.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace ambry::handlers
