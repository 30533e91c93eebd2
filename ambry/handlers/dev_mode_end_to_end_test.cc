// The handlers under the multi-tenant strategy in development mode, end to
// end: the router, the per-operation chain, the real token middleware over
// the in-memory identity service and the handlers on real tenants of the
// PostgreSQL fixture. Every scope is really checked here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "ambry/catalog/hashed_names.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/handlers/admin_fixture_test.h"
#include "ambry/handlers/dev_identity.h"
#include "ambry/handlers/entitlement_handlers.h"
#include "ambry/handlers/export_handlers.h"
#include "ambry/handlers/lookup_handlers.h"
#include "ambry/handlers/multi_tenant_auth.h"
#include "ambry/query/sql_text.h"
#include "lib/runtime/fake_clock.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace mocks = lib::tavrin::identity::mocks;
using Keys = std::vector<std::string>;

// The generator is seeded once per process, so each run gets different tokens. The prefix keeps
// tokens of different kinds apart and shows in a failure message which kind was sent.
std::string randomToken(std::string_view what) {
  static std::mt19937_64 gen(std::random_device{}());
  return std::string(what) + "-" + std::to_string(gen());
}

class DevModeEndToEndTest : public testing::AdminHandlerTest {
 protected:
  void SetUp() override {
    AdminHandlerTest::SetUp();
    // Kept before the assignment below overwrites the process-wide tokens, so that TearDown can
    // put them back for tests that run later in the same process.
    savedTokens_ = cfg::DevTokens;
    cfg::DevMode = true;
    cfg::DevTokens = {randomToken("full"), randomToken("read"), randomToken("single")};
  }
  void TearDown() override {
    // stateDB_ is empty unless the test called useStateDatabase, so tests without a state database
    // skip both the close here and the drop at the end.
    if (!stateDB_.empty()) {
      if (auto db = serviceStateDB()) (void)db->SQLDB()->Close();
    }
    // The registries exist only after useStrategy, hence the null checks. Cursors are closed while
    // the base fixture is still up, before its own TearDown runs.
    if (exports_.cursors) exports_.cursors->CloseAll();
    if (lookups_.cursors) lookups_.cursors->CloseAll();
    // The installed handlers capture this and use services_, exports_ and lookups_, so the driver
    // goes before the base class tears down what they refer to.
    driver_.reset();
    cfg::DevTokens = savedTokens_;
    AdminHandlerTest::TearDown();
    // Runs last, after the pool on this database was closed; FORCE ends sessions that are still
    // connected, which would otherwise make PostgreSQL refuse the drop. IF EXISTS covers a
    // creation that failed after the name was already stored.
    if (!stateDB_.empty()) (void)ambry::testing::ExecAdmin("DROP DATABASE IF EXISTS \"" + stateDB_ + "\" WITH (FORCE)");
  }

  // A service state database of its own, holding the entitlement states.
  void useStateDatabase() {
    // Process id plus counter keep names apart between test processes running at once and between
    // calls within one process: in process 4711 the first call gives "devm4711-state0", the second
    // "devm4711-state1". The hyphen is why the name is quoted in the SQL.
    static int next = 0;
    stateDB_ = "devm" + std::to_string(getpid()) + "-state" + std::to_string(next++);
    // ExecAdmin's result is compared with the empty string, so on failure the returned text
    // appears in the test output. The service user owns the database. A failed assertion leaves
    // only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(ambry::testing::ExecAdmin("CREATE DATABASE \"" + stateDB_ + "\" OWNER \"" + cfg::Db.ServiceUser + "\""),
              "");
    // Must come before the connect below, and the table can be ensured only once that connection
    // stands.
    cfg::Db.AdminDb = stateDB_;
    ASSERT_TRUE(ServiceStateDatabaseConnect(lib::Context()).ok());
    ASSERT_TRUE(EnsureEntitlementStateTable(lib::Context()).ok());
  }

  // The chain with the multi-tenant strategy (devLayer: none for the
  // process's own development wiring) and every handler the tests use.
  void useStrategy(lib::http::Middleware devLayer = {}) {
    MultiTenantAuthOptions options;
    options.devLayer = std::move(devLayer);
    auto strategy = std::make_shared<mTenantAuth>("MultiTenantConf", std::move(options));
    // Handlers and chain share one strategy object, so what the chain authorizes and what the
    // handlers ask about a request go through the same instance.
    services_.auth = strategy;
    driver_ = std::make_unique<testing::ChainDriver>(strategy);
    testing::InstallAdminHandlers(*driver_, services_);
    testing::InstallHandlers(*driver_, services_);
    // Both registries get the fixture's one fake clock, which no test here touches. They are made
    // anew by each call and start without cursors, which the Size checks in the cross-tenant test
    // count on.
    exports_.cursors = std::make_shared<ExportCursorRegistry>(clock_);
    lookups_.cursors = std::make_shared<InputLookupCursorRegistry>(clock_);
    namespace o = restapi::operations;
    // These handlers need exports_ or lookups_ besides services_. They reach them through this on
    // every call, so the fixture must outlive the driver.
    driver_->Install<o::ExportCollectionCursor>([this](o::ExportCollectionCursorParams p) {
      return ExportCollectionCursorHandler(services_, exports_, std::move(p));
    });
    driver_->Install<o::ImportCollection>(
        [this](o::ImportCollectionParams p) { return ImportCollectionHandler(services_, std::move(p)); });
    driver_->Install<o::InputLookupCursor>([this](o::InputLookupCursorParams p) {
      return InputLookupCursorHandler(services_, lookups_, std::move(p));
    });
  }

  // An empty token sends no Authorization header at all, which is a different case from an unknown
  // token. The header is appended, so a Content-Type set by the caller survives. The request is
  // taken by value, so one stored request can be sent several times.
  ops::TestAnswer as(const std::string& token, ops::TestRequest t, const std::string& tenant) {
    if (!token.empty()) t.headers.push_back({"Authorization", "Bearer " + token});
    return serve(std::move(t), tenant);
  }
  // Seeds collection c of tenant t with the record k0 through the API.
  void seed(const std::string& token, const std::string& t, const std::string& c) {
    // The two raw strings close around the name: for c1 the body is {"name":"c1"}. The name is not
    // escaped, so it must not contain quotes or backslashes. The collection has to exist before
    // the insert below can address it.
    ASSERT_EQ(as(token, ops::PostRequest("/{t}/ambry/v1beta1/collections", R"({"name":")" + c + R"("})"), t).status,
              201);
    ASSERT_EQ(as(token, ops::PostRequest("/{t}/ambry/v1beta1/collections/" + c, R"({"_key":"k0","v":0})"), t).status,
              201);
  }
  // The keys stored in collection c of tenant t; {"gone"} when the catalog
  // no longer lists it.
  Keys keys(const std::string& t, const std::string& c) {
    // The catalog is asked first because a select on the table of a deleted collection would fail.
    // A collection that is listed but holds nothing gives an empty list, which stays distinct from
    // {"gone"}.
    const Keys listed = catalogCollections(t);
    if (std::find(listed.begin(), listed.end(), c) == listed.end()) return {"gone"};
    // Reads the table directly rather than through the API, so the result does not depend on the
    // permissions under test. Each row becomes user/key, such as "nobody/k0", and the sort makes
    // the lists comparable element by element.
    return tenantRows(t, "SELECT _user || '/' || _key FROM tenant." + QuoteIdentifier(HashedCollectionName(c)) +
                             " ORDER BY 1");
  }

  cfg::DevTokensConfig savedTokens_;
  // Empty until useStateDatabase sets it; TearDown takes a non-empty name as the sign that there
  // is a database to close and drop.
  std::string stateDB_;
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  // The cursors member here and in lookups_ is null until useStrategy fills it.
  ExportServices exports_;
  LookupServices lookups_;
};

// The order is tied to the names array in nameOf, which is indexed by the enumerator's value; a
// new operation needs its name at the same position there, and a case in requestOf.
enum class Op { kGet, kStats, kListIndexes, kCreateIndex, kInsert, kImport, kDeleteCollection, kCreate, kEntitlements };

// Insert writes k1 and import writes k2, while the seed wrote k0, so the keys found afterwards
// tell which write took effect. The entitlements request names no collection and ignores c.
ops::TestRequest requestOf(Op op, const std::string& c) {
  const std::string at = "/{t}/ambry/v1beta1/collections/" + c;
  switch (op) {
    case Op::kGet:
      return ops::GetRequest(at + "/records/k0");
    case Op::kStats:
      return ops::GetRequest(at + "/stats");
    case Op::kListIndexes:
      return ops::GetRequest(at + "/indexes");
    case Op::kCreateIndex:
      return ops::PostRequest(at + "/indexes", R"({"name":"i1","fields":[{"field":"v","direction":1}]})");
    case Op::kInsert:
      return ops::PostRequest(at, R"({"_key":"k1","v":1})");
    case Op::kImport:
      return ops::PostRequest("/{t}/ambry/v1beta1/internal/collections/" + c + "/import", R"([{"_key":"k2","v":2}])");
    case Op::kDeleteCollection:
      return ops::NewRequest("DELETE", at);
    case Op::kCreate:
      return ops::PostRequest("/{t}/ambry/v1beta1/collections", R"({"name":")" + c + R"("})");
    case Op::kEntitlements:
      return ops::GetRequest("/{t}/ambry/v1alpha1/commerce/subscribed-apps/app1/entitlements");
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return {};
}

const char* nameOf(Op op) {
  static const char* names[] = {"get",    "stats",  "listIndexes",      "createIndex",      "insert",
                                "import", "delete", "createCollection", "getEntitlements"};
  return names[static_cast<int>(op)];
}

// The values index tokens, tenants and principals in the matrix test, so those arrays must keep
// this order.
enum class Who { kFull, kReadOnly, kSingle };

// One request and its expected outcome. The keys are compared even when the request is refused,
// which shows that a refusal changed nothing. For kCreate they are not read; the test looks at the
// catalog instead.
struct MatrixRow {
  Who who;
  Op op;
  const char* collection;
  int status;
  Keys keys;  // of the collection afterwards
};

const Keys k0 = {"nobody/k0"};
const Keys k01 = {"nobody/k0", "nobody/k1"};
const Keys k012 = {"nobody/k0", "nobody/k1", "nobody/k2"};
const Keys gone = {"gone"};

// Each principal works on a tenant of its own whose three collections
// principalA seeded with k0; the rows run in order.
std::vector<MatrixRow> accessMatrix() {
  // Expected keys build on earlier rows of the same principal, so rows can't be reordered freely.
  // For full access on one collection they go from k0 to k01 after the insert, to k012 after the
  // import, and to gone after the delete, which therefore comes last.
  std::vector<MatrixRow> rows;
  for (const char* c : {"testCollection", "testCollection2", "other"}) {
    rows.insert(rows.end(), {
                                {Who::kFull, Op::kGet, c, 200, k0},
                                {Who::kFull, Op::kStats, c, 200, k0},
                                {Who::kFull, Op::kListIndexes, c, 200, k0},
                                {Who::kFull, Op::kCreateIndex, c, 201, k0},
                                {Who::kFull, Op::kInsert, c, 201, k01},
                                {Who::kFull, Op::kImport, c, 201, k012},
                                {Who::kFull, Op::kDeleteCollection, c, 204, gone},
                            });
  }
  // The entitlements row expects gone because the loop above already deleted testCollection on
  // this principal's tenant. The empty key list of the create row is not compared.
  rows.insert(rows.end(), {{Who::kFull, Op::kCreate, "testCollection3", 201, {}},
                           {Who::kFull, Op::kEntitlements, "testCollection", 200, gone}});
  // A write to a collection this principal may read is answered 404, not 403, and k0 stays the
  // only key through all rows.
  for (const char* c : {"testCollection", "testCollection2"}) {
    rows.insert(rows.end(), {
                                {Who::kReadOnly, Op::kGet, c, 200, k0},
                                {Who::kReadOnly, Op::kStats, c, 200, k0},
                                {Who::kReadOnly, Op::kListIndexes, c, 200, k0},
                                {Who::kReadOnly, Op::kCreateIndex, c, 404, k0},
                                {Who::kReadOnly, Op::kInsert, c, 404, k0},
                                {Who::kReadOnly, Op::kImport, c, 404, k0},
                                {Who::kReadOnly, Op::kDeleteCollection, c, 404, k0},
                            });
  }
  // Here even the reads give 404. The two operations that address no existing collection, create
  // and entitlements, give 403 instead. Nothing was deleted on this tenant, so testCollection
  // still holds k0.
  rows.insert(rows.end(), {
                              {Who::kReadOnly, Op::kGet, "other", 404, k0},
                              {Who::kReadOnly, Op::kStats, "other", 404, k0},
                              {Who::kReadOnly, Op::kListIndexes, "other", 404, k0},
                              {Who::kReadOnly, Op::kCreateIndex, "other", 404, k0},
                              {Who::kReadOnly, Op::kInsert, "other", 404, k0},
                              {Who::kReadOnly, Op::kImport, "other", 404, k0},
                              {Who::kReadOnly, Op::kDeleteCollection, "other", 404, k0},
                              {Who::kReadOnly, Op::kCreate, "testCollection3", 403, gone},
                              {Who::kReadOnly, Op::kEntitlements, "testCollection", 403, k0},
                          });
  // On its one collection this principal gets the same statuses and the same sequence of keys as
  // full access, ending with the delete.
  rows.insert(rows.end(), {
                              {Who::kSingle, Op::kGet, "testCollection", 200, k0},
                              {Who::kSingle, Op::kStats, "testCollection", 200, k0},
                              {Who::kSingle, Op::kListIndexes, "testCollection", 200, k0},
                              {Who::kSingle, Op::kCreateIndex, "testCollection", 201, k0},
                              {Who::kSingle, Op::kInsert, "testCollection", 201, k01},
                              {Who::kSingle, Op::kImport, "testCollection", 201, k012},
                              {Who::kSingle, Op::kDeleteCollection, "testCollection", 204, gone},
                          });
  for (const char* c : {"testCollection2", "other"}) {
    rows.insert(rows.end(), {
                                {Who::kSingle, Op::kGet, c, 404, k0},
                                {Who::kSingle, Op::kStats, c, 404, k0},
                                {Who::kSingle, Op::kListIndexes, c, 404, k0},
                                {Who::kSingle, Op::kCreateIndex, c, 404, k0},
                                {Who::kSingle, Op::kInsert, c, 404, k0},
                                {Who::kSingle, Op::kImport, c, 404, k0},
                                {Who::kSingle, Op::kDeleteCollection, c, 404, k0},
                            });
  }
  // testCollection is gone here because the principal's own delete row removed it, not because of
  // the refused entitlements request.
  rows.insert(rows.end(), {{Who::kSingle, Op::kCreate, "testCollection3", 403, gone},
                           {Who::kSingle, Op::kEntitlements, "testCollection", 403, gone}});
  return rows;
}

TEST_F(DevModeEndToEndTest, AccessMatrixOfTheDevelopmentPrincipals) {
  // Needed for the entitlements row that expects 200; the other tests do without a state database.
  ASSERT_NO_FATAL_FAILURE(useStateDatabase());
  useStrategy();
  const std::string tokens[] = {cfg::DevTokens.FullAccess, cfg::DevTokens.ReadOnly, cfg::DevTokens.SingleCollection};
  std::string tenants[3];
  for (int w = 0; w < 3; ++w) {
    // A tenant for each principal keeps the deletes of one from changing the keys expected for
    // another. Seeding uses the full-access token throughout, because the other two principals are
    // refused collection creation.
    tenants[w] = createdTenant("m");
    for (const char* c : {"testCollection", "testCollection2", "other"}) {
      ASSERT_NO_FATAL_FAILURE(seed(cfg::DevTokens.FullAccess, tenants[w], c));
    }
  }
  for (const MatrixRow& row : accessMatrix()) {
    const int w = static_cast<int>(row.who);
    const std::string_view principals[] = {kFullAccessPrincipal, kReadOnlyPrincipal, kSingleCollectionPrincipal};
    SCOPED_TRACE(std::string(principals[w]) + " " + nameOf(row.op) + " " + row.collection);
    ops::TestRequest request = requestOf(row.op, row.collection);
    // This replaces the header list, so it has to happen before as() appends the Authorization
    // header.
    if (row.op == Op::kImport) request.headers = {{"Content-Type", "application/json"}};
    ops::TestAnswer a = as(tokens[w], std::move(request), tenants[w]);
    EXPECT_EQ(a.status, row.status) << a.body;
    // Every collection named in a 404 row was seeded and still exists at that point, so the answer
    // comes from the missing permission. The exact body is compared because it must not hint that
    // the collection is there.
    if (row.status == 404) {
      EXPECT_EQ(testing::Text(a), R"({"code":"NotFound","message":"not found"})");
    }
    if (row.status == 403) {
      EXPECT_EQ(a.code(), "NotAuthorized");
    }
    const std::string c = row.op == Op::kEntitlements ? "testCollection" : row.collection;
    // A create is judged by the catalog: testCollection3 must be listed exactly when the row
    // expects 201, so it appears for full access and stays absent after the two 403 answers.
    if (row.op != Op::kCreate) {
      EXPECT_EQ(keys(tenants[w], c), row.keys);
    } else {
      const Keys listed = catalogCollections(tenants[w]);
      EXPECT_EQ(std::find(listed.begin(), listed.end(), c) != listed.end(), row.status == 201);
    }
  }
}

TEST_F(DevModeEndToEndTest, HealthProbesNeedNoTokenPingDoes) {
  useStrategy();
  const std::string t = createdTenant("h");
  EXPECT_EQ(as("", ops::GetRequest("/service/liveness"), t).status, 200);
  EXPECT_EQ(as("", ops::GetRequest("/service/readiness"), t).status, 200);
  ops::TestAnswer refused = as("", ops::GetRequest("/{t}/ambry/v1beta1/ping"), t);
  EXPECT_EQ(refused.status, 401);
  // The body pins down the missing-token case; the unknown token below is checked by its status
  // alone.
  EXPECT_EQ(testing::Text(refused), R"({"code":"no-token","message":"Unable to authorize request: no token specified"})");
  EXPECT_EQ(as("unknown", ops::GetRequest("/{t}/ambry/v1beta1/ping"), t).status, 401);
  EXPECT_EQ(as(cfg::DevTokens.ReadOnly, ops::GetRequest("/{t}/ambry/v1beta1/ping"), t).status, 200);
}

// Principals pa and pb built through the service's own operations: pa
// holds only "a:*:*", pb only "b:*:*", and pa is also a member of b (so
// its token validates there) without any of b's permissions.
class CrossTenantTest : public DevModeEndToEndTest {
 protected:
  // The base SetUp comes first because createdTenant relies on it, and the strategy comes last
  // because it is built over the filled identity service.
  void SetUp() override {
    DevModeEndToEndTest::SetUp();
    a_ = createdTenant("a");
    b_ = createdTenant("b");
    paToken_ = randomToken("pa");
    pbToken_ = randomToken("pb");
    service_ = mocks::NewMockClientWithPrincipal(std::nullopt, {}, {{"pa", paToken_, "", "user"},
                                                                    {"pb", pbToken_, "", "user"}});
    const lib::Context ctx;
    // A permission reaches a member through a chain: role holds permission, group holds role,
    // member belongs to group. For pa these are r-pa and g-pa. The lambda runs twice for tenant b,
    // so the result of CreateTenant is ignored. A failed assertion leaves only the lambda, hence
    // the wrappers at the calls.
    auto grant = [&](const std::string& tenant, const std::string& member, const std::string& permission) {
      const std::string role = "r-" + member, group = "g-" + member;
      (void)service_->CreateTenant(ctx, tenant);
      ASSERT_TRUE(service_->AddMember(ctx, tenant, member).ok());
      ASSERT_TRUE(service_->CreateRole(ctx, tenant, role).ok());
      ASSERT_TRUE(service_->AddRolePermission(ctx, tenant, role, permission).ok());
      ASSERT_TRUE(service_->CreateGroup(ctx, tenant, group).ok());
      ASSERT_TRUE(service_->AddGroupMember(ctx, tenant, group, member).ok());
      ASSERT_TRUE(service_->AddGroupRole(ctx, tenant, group, role).ok());
    };
    ASSERT_NO_FATAL_FAILURE(grant(a_, "pa", a_ + ":*:*"));
    ASSERT_NO_FATAL_FAILURE(grant(b_, "pb", b_ + ":*:*"));
    // The role lives in b but its permission names a. So pa's token is accepted on b and then
    // fails the scope check, giving 404; without the membership the requests would stop earlier,
    // as pb's do on a with 401.
    ASSERT_NO_FATAL_FAILURE(grant(b_, "pa", a_ + ":*:*"));
    useStrategy(createMockAuthHandler(service_));
  }

  std::string a_, b_, paToken_, pbToken_;
  std::shared_ptr<mocks::mockAPIClient> service_;
};

TEST_F(CrossTenantTest, OneTenantsTokenNeitherReadsNorWritesNorContinuesAnothersCursors) {
  ASSERT_NO_FATAL_FAILURE(seed(pbToken_, b_, "c1"));
  ASSERT_EQ(as(pbToken_, ops::PostRequest("/{t}/ambry/v1beta1/collections/c1", R"({"_key":"k1","v":1})"), b_).status,
            201);
  // b's own cursors, each with a batch still to come.
  const std::string exportPath = "/{t}/ambry/v1beta1/internal/collections/c1/cursor_export?cursorId=x&count=1";
  // With two records and count=1 the first request returns one and leaves the other for a second
  // batch. The export cursor is continued by repeating the same request, the lookup cursor by
  // raising batchNumber from 0 to 1.
  const std::string lookupPath = "/{t}/ambry/v1beta1/inputlookups/c1/cursor?lookup=l&cursorId=y&count=1";
  ASSERT_EQ(as(pbToken_, ops::GetRequest(exportPath), b_).status, 200);
  ASSERT_EQ(as(pbToken_, ops::GetRequest(lookupPath + "&batchNumber=0"), b_).status, 200);
  // Confirms that both cursors are still open, since otherwise the attempts to continue them below
  // would prove nothing.
  ASSERT_EQ(exports_.cursors->Size(), 1u);
  ASSERT_EQ(lookups_.cursors->Size(), 1u);
  // pa works on a.
  ASSERT_NO_FATAL_FAILURE(seed(paToken_, a_, "c1"));

  const struct {
    const char* name;
    ops::TestRequest request;
  } cases[] = {
      {"get", ops::GetRequest("/{t}/ambry/v1beta1/collections/c1/records/k0")},
      {"list", ops::GetRequest("/{t}/ambry/v1beta1/collections/c1")},
      {"insert", ops::PostRequest("/{t}/ambry/v1beta1/collections/c1", R"({"_key":"k9","v":9})")},
      {"delete", ops::NewRequest("DELETE", "/{t}/ambry/v1beta1/collections/c1/records/k0")},
      {"truncate", ops::NewRequest("DELETE", "/{t}/ambry/v1beta1/collections/c1/truncate")},
      {"delete collection", ops::NewRequest("DELETE", "/{t}/ambry/v1beta1/collections/c1")},
      {"continue b's export cursor", ops::GetRequest(exportPath)},
      {"continue b's input-lookup cursor", ops::GetRequest(lookupPath + "&batchNumber=1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops::TestAnswer a = as(paToken_, c.request, b_);
    EXPECT_EQ(a.status, 404) << a.body;
    // Checked after each case, so a write that slipped through is reported under its own name. The
    // parentheses around Keys keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(keys(b_, "c1"), (Keys{"nobody/k0", "nobody/k1"}));
  }
  // The refused requests neither closed b's cursors nor opened further ones.
  EXPECT_EQ(exports_.cursors->Size(), 1u);
  EXPECT_EQ(lookups_.cursors->Size(), 1u);
  // b's owner continues both cursors where it left them.
  ops::TestAnswer next = as(pbToken_, ops::GetRequest(exportPath), b_);
  ASSERT_EQ(next.status, 200);
  // k1 is the second record. Had pa's refused request moved the cursor on, this batch would no
  // longer contain it.
  EXPECT_NE(next.body.find("k1"), std::string::npos) << next.body;
  next = as(pbToken_, ops::GetRequest(lookupPath + "&batchNumber=1"), b_);
  ASSERT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("k1"), std::string::npos) << next.body;
  // pa still reaches its own tenant, pb's token does not.
  EXPECT_EQ(as(paToken_, ops::GetRequest("/{t}/ambry/v1beta1/collections/c1/records/k0"), a_).status, 200);
  // pb is not a member of a, so its token fails there before any scope is looked at.
  EXPECT_EQ(as(pbToken_, ops::GetRequest("/{t}/ambry/v1beta1/collections/c1/records/k0"), a_).status, 401);
}

// The catalog operations over many collections and the export
// configuration take the scope of their nearest neighbour: pa, a member of
// b without any of b's permissions, is answered "not found" and b stays as
// it was; b's own principal is served.
TEST_F(CrossTenantTest, CatalogOperationsAreScopedLikeTheirNeighbours) {
  // The prefix is 2 + 30 + 4 + 25 + 2 = 63 characters and the collection name 64, one more than
  // the 63 bytes PostgreSQL keeps of an identifier by default. Letters and underscores need no
  // escaping in the query string below.
  const std::string prefix = "s_" + std::string(30, 'a') + "__s_" + std::string(25, 'b') + "__";
  const std::string c = prefix + "c";
  const std::string exportPath = "/{t}/ambry/v1beta1/internal/collections/" + c + "/configure/export";
  ASSERT_NO_FATAL_FAILURE(seed(pbToken_, b_, c));
  // Starts with the field v, so that pa's attempt to set w would show in the configuration read
  // back after each case.
  ASSERT_EQ(as(pbToken_, ops::PutRequest(exportPath, R"({"exportFields":["v"]})"), b_).status, 200);
  const std::string byPrefix =
      "/{t}/ambry/v1beta1/collections?prefix=" + prefix + "&scope=app&force_delete_data_forever=true";
  const struct {
    const char* name;
    ops::TestRequest request;
    int owner;  // b's own principal's answer
  } cases[] = {
      {"read export configuration", ops::GetRequest(exportPath), 200},
      {"configure export", ops::PutRequest(exportPath, R"({"exportFields":["w"]})"), 200},
      {"list collections", ops::GetRequest("/{t}/ambry/v1beta1/collections"), 200},
      {"collection metadata",
       ops::PostRequest("/{t}/ambry/v1beta1/collections/lookup-meta",
                        R"({"sid":"s1","lookupFields":["name"],"lookupValues":[["x"]],"outputFields":["name"]})"),
       200},
      {"delete by prefix", ops::NewRequest("DELETE", byPrefix), 200},
  };
  // All of pa's attempts run before the owner's, because the owner's requests really change the
  // configuration and delete the collection, which would spoil the checks of unchanged state here.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const ops::TestAnswer a = as(paToken_, row.request, b_);
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(testing::Text(a), R"({"code":"NotFound","message":"not found"})");
    EXPECT_EQ(keys(b_, c), (Keys{"nobody/k0"}));
    EXPECT_EQ(testing::Text(as(pbToken_, ops::GetRequest(exportPath), b_)), R"({"exportFields":["v"]})");
  }
  // The same requests succeed for the owner, so the refusals above were not caused by malformed
  // requests. Deleting by prefix stands last in the table because the export configuration
  // requests need the collection.
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string("owner: ") + row.name);
    const ops::TestAnswer a = as(pbToken_, row.request, b_);
    EXPECT_EQ(a.status, row.owner) << a.body;
  }
  // The delete by prefix really matched this collection, so it would have been lost above had pa's
  // request been let through.
  EXPECT_EQ(keys(b_, c), (Keys{"gone"}));
}

}  // namespace
}  // namespace ambry::handlers
