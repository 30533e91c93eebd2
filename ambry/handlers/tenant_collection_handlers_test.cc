/*
 * Sends HTTP requests through the fixture's serve and compares the status and body with what the
 * catalog, the databases and the roles hold afterwards. The collection operations are driven by a
 * table of cases, each on a tenant of its own; tenant lifecycle, isolation, metadata lookup and
 * health have separate tests. The fixture's refusals, migrating tenants, lease and strategy are
 * shared switches, so a test sets them after its preparation and before the request they are meant
 * for. The readiness test goes further and starts a second database cluster that it can stop.
 */
#include "ambry/handlers/tenant_collection_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ambry/handlers/admin_fixture_test.h"
#include "ambry/handlers/catalog_models.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "testing/log_capture.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace identity = lib::tavrin::identity::runtime;
using testing::Text;

// The {t} is a placeholder for the tenant name that is given to serve or mustServe as the second
// argument.
constexpr const char* kCollections = "/{t}/ambry/v1beta1/collections";
// These strings build on each other, so their order of definition matters. kInstance has 2 + 30 +
// 2 = 34 characters and kApp adds 2 + 25 + 2 to reach 63. Since kApp starts with kInstance, a
// deletion by the instance prefix also takes the collections of the app.
const std::string k30(30, 'a');
const std::string k25(25, 'b');
const std::string kInstance = "s_" + k30 + "__";
const std::string kApp = kInstance + "s_" + k25 + "__";

ops::TestRequest createCollection(const std::string& body) { return ops::PostRequest(kCollections, body); }
ops::TestRequest createNamed(const std::string& name) { return createCollection(R"({"name":")" + name + R"("})"); }
// The query is appended as it stands, so values that need percent-encoding must come encoded.
ops::TestRequest byPrefix(const std::string& query) {
  return ops::NewRequest("DELETE", std::string(kCollections) + "?" + query);
}

class TenantCollectionHandlersTest : public testing::AdminHandlerTest {};

// One row of the table test. The seed requests run with nothing refused and no migration; after
// that the row's conditions are switched on and the request is served once. The expected
// collections may be listed in any order because the test sorts them, but the indexes must be in
// the order the catalog returns.
struct CollectionCase {
  const char* name;
  std::vector<ops::TestRequest> seed;
  std::vector<std::string> refused;  // scopes the strategy refuses
  bool migrating;
  ops::TestRequest request;
  int status;
  const char* body;  // nullptr: not checked; compared without the line feed
  std::vector<std::string> collections;  // catalog rows afterwards
  std::vector<std::string> indexes;      // "collection/index" catalog rows afterwards
  const char* tables;                    // tables of schema "tenant" afterwards
};

// Builds the rows afresh and returns them by value, because the test moves the requests out of
// them. The status tells who refused: 422 comes from the binder before the handler runs, 503 from
// the migration check. A refused create scope stays a 403, while refused index and delete scopes
// turn into a 404.
std::vector<CollectionCase> collectionCases() {
  // The first index is valid and the second has direction 2. Expecting no collection, no index and
  // 0 tables proves that the whole list is converted before the first thing is created.
  const char* twoIndexesSecondBad =
      R"({"name":"c1","indexes":[{"name":"i1","fields":[{"field":"a","direction":1}]},)"
      R"({"name":"i2","fields":[{"field":"b","direction":-1},{"field":"c","direction":2}]}]})";
  // Three of the four names start with kInstance and one of these also starts with kApp. Deleting
  // by instance thus counts 3 and leaves 1 table, deleting by app counts 1 and leaves 3, and a
  // refused deletion leaves all 4.
  const std::vector<ops::TestRequest> prefixed = {createNamed(kInstance + "a"), createNamed(kInstance + "b"),
                                                  createNamed(kApp + "c"), createNamed("other")};
  return {
      {"create without indexes skips the index scope", {}, {"ambry.indexes.create"}, false, createNamed("c1"), 201,
       R"({"name":"c1"})", {"c1"}, {}, "1"},
      {"create with an empty index list checks the index scope", {}, {"ambry.indexes.create"}, false,
       createCollection(R"({"name":"c1","indexes":[]})"), 404, R"({"code":"NotFound","message":"not found"})", {},
       {}, "0"},
      {"create with an empty index list", {}, {}, false, createCollection(R"({"name":"c1","indexes":[]})"), 201,
       R"({"name":"c1"})", {"c1"}, {}, "1"},
      {"create with an index", {}, {}, false,
       createCollection(R"({"name":"c1","indexes":[{"name":"i1","fields":[{"field":"a","direction":-1}]}]})"), 201,
       R"({"name":"c1"})", {"c1"}, {"c1/i1"}, "1"},
      {"a bad second index creates nothing", {}, {}, false, createCollection(twoIndexesSecondBad), 400,
       R"({"code":"InvalidFields","message":"invalid value 2 for sort direction"})", {}, {}, "0"},
      {"direction 0", {}, {}, false,
       createCollection(R"({"name":"c1","indexes":[{"name":"i1","fields":[{"field":"a","direction":0}]}]})"), 400,
       R"({"code":"InvalidFields","message":"invalid value 0 for sort direction"})", {}, {}, "0"},
      {"a null index is refused by the binder", {}, {}, false,
       createCollection(R"({"name":"c1","indexes":[null]})"), 422, nullptr, {}, {}, "0"},
      {"create refused answers the refusal unchanged", {}, {"catalog.datasets.create"}, false, createNamed("c1"), 403,
       R"({"code":"NotAuthorized","message":"not authorized"})", {}, {}, "0"},
      {"create during a migration", {}, {}, true, createNamed("c1"), 503, "", {}, {}, "0"},
      {"create an existing collection", {createNamed("c1")}, {}, false, createNamed("c1"), 409, nullptr, {"c1"}, {},
       "1"},
      {"create with an invalid name", {}, {}, false, createNamed(".."), 400, nullptr, {}, {}, "0"},
      {"delete", {createNamed("c1"), createNamed("c2")}, {}, false,
       ops::NewRequest("DELETE", std::string(kCollections) + "/c1"), 204, "", {"c2"}, {}, "1"},
      {"delete refused answers not found", {createNamed("c1")}, {"catalog.datasets.delete"}, false,
       ops::NewRequest("DELETE", std::string(kCollections) + "/c1"), 404,
       R"({"code":"NotFound","message":"not found"})", {"c1"}, {}, "1"},
      {"delete during a migration", {createNamed("c1")}, {}, true,
       ops::NewRequest("DELETE", std::string(kCollections) + "/c1"), 503, "", {"c1"}, {}, "1"},
      {"list in the store's order", {createNamed("c2"), createNamed("c1")}, {}, false, ops::GetRequest(kCollections),
       200, R"([{"collection":"c1"},{"collection":"c2"}])", {"c1", "c2"}, {}, "2"},
      {"list by regular expression", {createNamed("c1"), createNamed("c2")}, {}, false,
       ops::GetRequest(std::string(kCollections) + "?regex=2$"), 200, R"([{"collection":"c2"}])", {"c1", "c2"}, {},
       "2"},
      {"delete by instance prefix", prefixed, {}, false,
       byPrefix("prefix=" + kInstance + "&scope=instance&force_delete_data_forever=true"), 200, R"({"count":3})",
       {"other"}, {}, "1"},
      {"delete by app prefix", prefixed, {}, false,
       byPrefix("prefix=" + kApp + "&scope=app&force_delete_data_forever=true"), 200, R"({"count":1})",
       {"other", kInstance + "a", kInstance + "b"}, {}, "3"},
      {"delete by prefix checks the delete scope", prefixed, {"catalog.datasets.delete"}, false,
       byPrefix("prefix=" + kInstance + "&scope=instance&force_delete_data_forever=true"), 404,
       R"({"code":"NotFound","message":"not found"})", {"other", kApp + "c", kInstance + "a", kInstance + "b"}, {},
       "4"},
      {"delete by prefix without confirmation", prefixed, {}, false,
       byPrefix("prefix=" + kInstance + "&scope=instance&force_delete_data_forever=false"), 400, nullptr,
       {"other", kApp + "c", kInstance + "a", kInstance + "b"}, {}, "4"},
      {"delete by a prefix of the wrong shape", prefixed, {}, false,
       byPrefix("prefix=s_abc__&scope=instance&force_delete_data_forever=true"), 400, nullptr,
       {"other", kApp + "c", kInstance + "a", kInstance + "b"}, {}, "4"},
      {"delete by prefix during a migration", prefixed, {}, true,
       byPrefix("prefix=" + kInstance + "&scope=instance&force_delete_data_forever=true"), 503,
       R"({"code":"ServerUnavailable","message":"server unvailable"})",
       {"other", kApp + "c", kInstance + "a", kInstance + "b"}, {}, "4"},
  };
}

TEST_F(TenantCollectionHandlersTest, CollectionAnswersAndCatalog) {
  // The reference is not const because the seed and the request are moved out of the row, which
  // can therefore be run once.
  for (CollectionCase& tc : collectionCases()) {
    SCOPED_TRACE(tc.name);
    // A new tenant for each row keeps the catalog and the table count free of what earlier rows
    // left behind.
    const std::string t = createdTenant("col");
    // Seeding comes before the refusals and the migration are set; otherwise a row that refuses
    // catalog.datasets.create or marks the tenant as migrating could not prepare its own
    // collections.
    for (ops::TestRequest& s : tc.seed) mustServe(std::move(s), t);
    auth_->refusals.clear();
    // The strategy refuses with not authorized in each row, so a 404 in an answer shows that the
    // refusal was translated on its way out.
    for (const std::string& scope : tc.refused) auth_->refusals.push_back({scope, errors::ErrNotAuthorized});
    migrating_.clear();
    if (tc.migrating) migrating_.insert(t);
    ops::TestAnswer a = serve(std::move(tc.request), t);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (tc.body != nullptr) {
      EXPECT_EQ(Text(a), tc.body);
    }
    std::vector<std::string> want = tc.collections;
    // Needed for the prefix rows: they list kApp + "c" before kInstance + "a", but after the
    // common kInstance part comes an 's' in the first and an 'a' in the second, so sorting puts
    // the app's collection last.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(catalogCollections(t), want);
    EXPECT_EQ(catalogIndexes(t), tc.indexes);
    EXPECT_EQ(tableCount(t), tc.tables);
    // Cleared at the end as well, so that creating and seeding the next row's tenant is not
    // refused.
    auth_->refusals.clear();
    migrating_.clear();
  }
}

TEST_F(TenantCollectionHandlersTest, IndexesOfACreatedCollectionAreBuilt) {
  const std::string t = createdTenant("colidx");
  mustServe(createCollection(R"({"name":"c1","indexes":[{"name":"i1","fields":[{"field":"a","direction":1},)"
                             R"({"field":"b","direction":-1}]},{"name":"i2","fields":[{"field":"c","direction":1}]}]})"),
            t);
  EXPECT_EQ(catalogIndexes(t), (std::vector<std::string>{"c1/i1", "c1/i2"}));
  // The request names two indexes and six exist, so four of them are there without being asked
  // for. A change to what a new table is given by default changes this number.
  EXPECT_EQ(physicalIndexes(t).size(), 6u);
}

// The tenant operations outside development mode touch nothing.
TEST_F(TenantCollectionHandlersTest, TenantOperationsOutsideDevelopmentMode) {
  // createdTenant still works with the mode off, so the fixture does not depend on the operation
  // that is refused here.
  cfg::DevMode = false;
  const std::string existing = createdTenant("nodev");
  // Just a name: nothing is created for it, which is what the last two checks rely on.
  const std::string fresh = newTenantName("nodevnew");
  struct Case {
    ops::TestRequest request;
    int status;
    const char* body;
  };
  const char* refused = R"({"code":"NotAuthorized","message":"not authorized"})";
  // The first three operations answer 403 and the description of one tenant answers 404, although
  // that tenant exists.
  std::vector<Case> cases = {
      {ops::PostRequest("/system/ambry/v1beta1/tenants", "\"" + fresh + "\""), 403, refused},
      {ops::NewRequest("DELETE", "/system/ambry/v1beta1/tenants/" + existing), 403, refused},
      {ops::GetRequest("/system/ambry/v1beta1/tenants"), 403, refused},
      {ops::GetRequest("/" + existing + "/ambry/v1beta1"), 404, R"({"code":"NotFound","message":"not found"})"},
  };
  for (Case& c : cases) {
    // Copied before the request is moved into serve, as the messages below still need it.
    const std::string what = c.request.method + " " + c.request.target;
    ops::TestAnswer a = serve(std::move(c.request));
    EXPECT_EQ(a.status, c.status) << what;
    EXPECT_EQ(Text(a), c.body) << what;
  }
  // A refusal alone would not show that the work was skipped. The existing tenant must keep its
  // database and owner role, and the new name must have gained neither.
  EXPECT_TRUE(databaseExists(existing));
  EXPECT_TRUE(roleExists(owner(existing)));
  EXPECT_FALSE(databaseExists(fresh));
  EXPECT_FALSE(roleExists(owner(fresh)));
}

// Walks one tenant through create, create again, list, describe, delete and describe again. The
// steps share the name t and build on each other, so their order is part of the test.
TEST_F(TenantCollectionHandlersTest, TenantLifecycleInDevelopmentMode) {
  cfg::DevMode = true;
  const std::string t = newTenantName("dev");
  ops::TestAnswer created = serve(ops::PostRequest("/system/ambry/v1beta1/tenants", "\"" + t + "\""));
  // Stops the test here on failure, since each later step needs the tenant.
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Text(created), R"({"name":")" + t + R"("})");
  EXPECT_TRUE(databaseExists(t));
  EXPECT_TRUE(roleExists(owner(t)));

  ops::TestAnswer again = serve(ops::PostRequest("/system/ambry/v1beta1/tenants", "\"" + t + "\""));
  EXPECT_EQ(again.status, 409) << again.body;

  ops::TestAnswer listed = serve(ops::GetRequest("/system/ambry/v1beta1/tenants"));
  EXPECT_EQ(listed.status, 200);
  // Searches instead of comparing the whole list, which may hold other tenants too. The quotes
  // keep a longer name that contains t from matching.
  EXPECT_NE(listed.body.find("\"" + t + "\""), std::string::npos) << listed.body;

  mustServe(createCollection(R"({"name":"c1","indexes":[{"name":"i1","fields":[{"field":"a","direction":-1}]}]})"),
            t);
  // Under the multi-tenant strategy the identity layer leaves the caller's
  // permissions on the request.
  ops::TestRequest get = ops::GetRequest("/" + t + "/ambry/v1beta1");
  // Stands in for the identity layer: callerPermissions reads this key, and without it the
  // description fails.
  get.context = identity::WithValue(lib::Context(), identity::IdentityPrincipalPermissionsContextKey,
                                    Permissions{"ambry.records.read"});
  ops::TestAnswer described = serve(std::move(get));
  EXPECT_EQ(described.status, 200) << described.body;
  // The text is compared exactly, and the keys come in alphabetical order at each level:
  // collection, fields, name for an index and direction, field for a field.
  EXPECT_EQ(Text(described), R"({"collections":[{"indexes":[{"collection":"c1","fields":[{"direction":-1,)"
                              R"("field":"a"}],"name":"i1"}],"name":"c1"}],"name":")" + t + R"("})");
  // Same tenant and path as the request before, but no permissions in the context, so the failure
  // can only come from callerPermissions.
  ops::TestAnswer withoutPermissions = serve(ops::GetRequest("/" + t + "/ambry/v1beta1"));
  EXPECT_NE(withoutPermissions.status, 200) << withoutPermissions.body;

  ops::TestAnswer deleted = serve(ops::NewRequest("DELETE", "/system/ambry/v1beta1/tenants/" + t));
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  // The owner role has to go together with the database; a role left behind would outlive its
  // tenant.
  EXPECT_FALSE(databaseExists(t));
  EXPECT_FALSE(roleExists(owner(t)));

  ops::TestRequest getMissing = ops::GetRequest("/" + t + "/ambry/v1beta1");
  // An empty set is enough here, because a stored empty set differs from no set at all.
  getMissing.context = identity::WithValue(lib::Context(), identity::IdentityPrincipalPermissionsContextKey, Permissions{});
  ops::TestAnswer missing = serve(std::move(getMissing));
  // Describing a deleted tenant is not an error: the answer is a 200 that carries the requested
  // name, with null in place of the collections.
  EXPECT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(Text(missing), R"({"collections":null,"name":")" + t + R"("})");
}

// No permission strings are ever stored under the single-tenant strategy.
TEST_F(TenantCollectionHandlersTest, GetTenantUnderTheSingleTenantStrategy) {
  // Without development mode the handler answers 404 before the strategy plays a part.
  cfg::DevMode = true;
  useStrategy(true);
  const std::string t = createdTenant("single");
  mustServe(createNamed("c1"), t);
  // No permissions are put on the context, unlike in the lifecycle test, and the answer is still a
  // 200 because callerPermissions returns an empty set for this strategy.
  ops::TestAnswer a = serve(ops::GetRequest("/" + t + "/ambry/v1beta1"));
  EXPECT_EQ(a.status, 200) << a.body;
  // A collection without indexes shows null, not an empty list.
  EXPECT_EQ(Text(a), R"({"collections":[{"indexes":null,"name":"c1"}],"name":")" + t + R"("})");
}

TEST_F(TenantCollectionHandlersTest, TenantsAreIsolated) {
  const std::string a = createdTenant("isoa");
  const std::string b = createdTenant("isob");
  mustServe(createCollection(R"({"name":"c1","indexes":[{"name":"i1","fields":[{"field":"a","direction":1}]}]})"),
            a);
  // Gives tenant a a record as well, so that a stats request reaching the wrong tenant would find
  // something to report.
  mustServe(ops::PostRequest("/{t}/ambry/v1beta1/collections/c1/batch", R"([{"_key":"k1","a":1}])"), a);
  struct Case {
    std::string target;
    int status;
    const char* body;
  };
  // All of these are sent as tenant b with the collection name that exists in a. The list is an
  // empty 200, while a path naming c1 must answer 404. The filter %7B%7D is {} percent-encoded.
  const std::vector<Case> cases = {
      {"/{t}/ambry/v1beta1/collections", 200, "[]"},
      {"/{t}/ambry/v1beta1/collections/c1/indexes", 404, nullptr},
      {"/{t}/ambry/v1beta1/collections/c1/stats", 404, nullptr},
      {"/{t}/ambry/v1beta1/collections/c1/stats/fields?filter=%7B%7D", 404, nullptr},
  };
  for (const Case& c : cases) {
    ops::TestAnswer got = serve(ops::GetRequest(c.target), b);
    EXPECT_EQ(got.status, c.status) << c.target << ": " << got.body;
    if (c.body != nullptr) {
      EXPECT_EQ(Text(got), c.body) << c.target;
    }
  }
  EXPECT_EQ(catalogCollections(b), std::vector<std::string>{});
  // Shows that c1 is still there for its owner, so the empty answers for b come from the
  // separation and not from a lost collection.
  ops::TestAnswer own = serve(ops::GetRequest("/{t}/ambry/v1beta1/collections"), a);
  EXPECT_EQ(Text(own), R"([{"collection":"c1"}])");
}

TEST_F(TenantCollectionHandlersTest, CollectionMetadataLookup) {
  const std::string t = createdTenant("meta");
  mustServe(createNamed("c1"), t);
  mustServe(createNamed("c2"), t);
  const std::string target = "/{t}/ambry/v1beta1/collections/lookup-meta";
  // Two collections exist; the lookup by name has to return one of them, with the requested field
  // and no other.
  ops::TestAnswer a = serve(
      ops::PostRequest(target, R"({"sid":"s1","lookupFields":["name"],"lookupValues":[["c2"]],"outputFields":["name"]})"),
      t);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Text(a), R"([{"name":"c2"}])");
  // An ASSERT, because the next line reads element 0 and must not run when no lease was taken.
  ASSERT_EQ(lease_.taken.load(), 1);
  EXPECT_EQ(lease_.dimensions[0], (LeaseDimensions{{"tenant", t}}));

  ops::TestAnswer bad = serve(ops::PostRequest(target, R"({"sid":"s1","lookupFields":["name"],)"
                                                       R"("lookupValues":[["c2"]],"outputFields":["name"],"filter":[1]})"),
                              t);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Text(bad), R"({"code":"InvalidJSON","message":"filter provided for lookups does not have right format."})");
  // Still 1 after the bad filter: the request was refused before a lease was asked for.
  EXPECT_EQ(lease_.taken.load(), 1);

  // From here the lease itself says no. The 429 comes with ran still at 1, which shows that the
  // query was not started for this request.
  lease_.refuse = true;
  ops::TestAnswer refused = serve(
      ops::PostRequest(target, R"({"sid":"s2","lookupFields":["name"],"lookupValues":[["c1"]],"outputFields":["name"]})"),
      t);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(lease_.ran.load(), 1);

  lease_.refuse = false;
  // Fields of the catalog are columns: one that does not exist is the
  // client's mistake, as a refused filter is.
  for (const char* body : {R"({"sid":"s3","lookupFields":["name"],"lookupValues":[["c2"]],"outputFields":["nope"]})",
                           R"({"sid":"s3","lookupFields":["nope"],"lookupValues":[["c2"]],"outputFields":["name"]})"}) {
    // The lease is granted again, so these requests get as far as the query. The first body has
    // the unknown column in the output and the second in the lookup fields; both must be a 400
    // with code InvalidQuery, not a server error.
    ops::TestAnswer unknown = serve(ops::PostRequest(target, body), t);
    EXPECT_EQ(unknown.status, 400) << body << ": " << unknown.body;
    EXPECT_EQ(unknown.code(), "InvalidQuery") << body;
  }
}

TEST_F(TenantCollectionHandlersTest, PingAnswers200EitherWay) {
  const std::string t = createdTenant("ping");
  ops::TestAnswer healthy = serve(ops::GetRequest("/{t}/ambry/v1beta1/ping"), t);
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(Text(healthy), R"({"status":"healthy"})");
  // Under the single-tenant strategy a tenant without database cannot be reached.
  useStrategy(true);
  // The name was not created, so the ping fails, yet the status stays 200 and the reason is found
  // in the body alone.
  ops::TestAnswer unhealthy = serve(ops::GetRequest("/{t}/ambry/v1beta1/ping"), newTenantName("gone"));
  EXPECT_EQ(unhealthy.status, 200);
  EXPECT_EQ(Text(unhealthy), R"({"errorMessage":"tenant database or required schema is not provisioned","status":"unhealthy"})");
}

// A second cluster that the service pool points at, stopped half-way; its
// folder is removed with it.
class SecondCluster {
 public:
  // Starts the cluster through the script and collects the settings it prints. Failure is not
  // reported by an exception: settings() stays empty, and the test has to check that before going
  // on.
  SecondCluster() {
    // In /tmp itself, not TMPDIR: the cluster's own user must reach it.
    char tmpl[] = "/tmp/ambry-pg2.XXXXXX";
    // mkdtemp writes the final name into the array, which is why tmpl is not a pointer to a
    // literal. If it fails, dir_ stays empty, and Stop and the destructor then have nothing to do.
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    FILE* out = ::popen((std::string(AMBRY_SOURCE_DIR) + "/scripts/pg-cluster start " + dir_).c_str(), "r");
    char line[4096];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
      std::string l(line);
      // Keeps lines of the form export NAME='x y' and skips other output. Dropping the 7
      // characters of the keyword and the line end leaves NAME='x y'; the split at the first
      // equals sign and the removal of the quotes give the pair NAME and x y.
      if (l.rfind("export ", 0) != 0) continue;
      l = l.substr(7);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      const size_t eq = l.find('=');
      std::string value = l.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"')) value = value.substr(1, value.size() - 2);
      settings_.push_back({l.substr(0, eq), value});
    }
    if (out != nullptr) ::pclose(out);
  }
  // The cluster is stopped before its folder is deleted, so the server does not lose its files
  // while running. The error_code form of remove_all reports a failure through ec instead of
  // throwing out of a destructor.
  ~SecondCluster() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::vector<std::pair<std::string, std::string>>& settings() const { return settings_; }
  // Can be called more than once: the test stops the cluster half-way and the destructor calls
  // this again, which then returns at once. It also runs when the start failed after the folder
  // was made.
  void Stop() {
    if (stopped_ || dir_.empty()) return;
    stopped_ = true;
    (void)std::system((std::string(AMBRY_SOURCE_DIR) + "/scripts/pg-cluster stop " + dir_ + " >/dev/null 2>&1").c_str());
  }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> settings_;
  bool stopped_ = false;
};

TEST_F(TenantCollectionHandlersTest, ReadinessFollowsTheServiceDatabase) {
  std::vector<std::pair<std::string, std::string>> saved;
  SecondCluster second;
  // Placed before the first global change, so leaving the test here needs no restoring.
  ASSERT_FALSE(second.settings().empty()) << "the second cluster did not start";
  for (const auto& [name, value] : second.settings()) {
    // The old value has to be read before setenv replaces it, for the restore at the end.
    saved.push_back({name, ambry::testing::envOrEmpty(name.c_str())});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The order matters: environment first, then the credentials read from it, then useStrategy, so
  // that the new strategy is set up when all settings already name the second cluster.
  cfg::Db.ServiceUser = ambry::testing::envOrEmpty("AMBRY_TEST_PG_SERVICE_USER");
  cfg::Db.ServicePassword = ambry::testing::envOrEmpty("AMBRY_TEST_PG_SERVICE_PASSWORD");
  useStrategy(false);
  const lib::observability::logging::Logger savedLogger = lib::observability::logging::globalLogger();
  ambry::testing::LogCapture log;
  // From here to the restore the checks are EXPECT, not ASSERT. A failing ASSERT would return
  // early and leave the global logger pointing at the local capture and the settings at a removed
  // cluster.
  lib::observability::logging::SetGlobalLogger(log.logger());

  EXPECT_EQ(serve(ops::GetRequest("/service/readiness")).status, 200);
  // A baseline of zero, so that the single warning counted later belongs to the request sent after
  // the stop.
  EXPECT_EQ(log.count("Error in readiness check"), 0u);
  second.Stop();
  ops::TestAnswer down = serve(ops::GetRequest("/service/readiness"));
  // Accepts any server error, as the exact code depends on how the connection fails.
  EXPECT_GE(down.status, 500) << down.body;
  EXPECT_EQ(log.count("Error in readiness check"), 1u);
  // Sent while the database is down: an outage must make the service not ready without making it
  // look dead.
  ops::TestAnswer alive = serve(ops::GetRequest("/service/liveness"));
  EXPECT_EQ(alive.status, 200);

  // Undoes the changes in the order they depend on each other: the logger while log still exists,
  // then environment, credentials and strategy, so that later tests run on the first cluster
  // again. The second cluster is removed when the test returns.
  lib::observability::logging::SetGlobalLogger(savedLogger);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  cfg::Db.ServiceUser = ambry::testing::envOrEmpty("AMBRY_TEST_PG_SERVICE_USER");
  cfg::Db.ServicePassword = ambry::testing::envOrEmpty("AMBRY_TEST_PG_SERVICE_PASSWORD");
  useStrategy(false);
}

}  // namespace
}  // namespace ambry::handlers
