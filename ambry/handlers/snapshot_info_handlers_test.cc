#include "ambry/handlers/snapshot_info_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambry/awsx/session.h"
#include "ambry/catalog/snapshot_chunks.h"
#include "ambry/handlers/admin_fixture_test.h"
#include "lib/aws/standin_support_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using testing::Text;
using testing::WithTenant;

// "{t}" is a placeholder for the tenant, whose name is known only when a case runs.
constexpr const char* kInternal = "/{t}/ambry/v1beta1/internal/collections/";

std::string internal(const char* collection, const char* suffix) {
  return std::string(kInternal) + collection + suffix;
}
ops::TestRequest info(const char* collection = "c1") { return ops::GetRequest(internal(collection, "/snapshot/info")); }
ops::TestRequest getExport(const char* collection = "c1") {
  return ops::GetRequest(internal(collection, "/configure/export"));
}
ops::TestRequest configure(const std::string& body, const char* collection = "c1") {
  return ops::PutRequest(internal(collection, "/configure/export"), body);
}

// Gives an empty string when the body does not parse, is no object or has no string code, so a
// test comparing codes fails with the body shown instead of crashing.
std::string codeOf(const ops::TestAnswer& a) {
  lib::Result<json::Value> v = json::Parse(a.body);
  if (!v.ok() || !v->is_object()) return "";
  const json::Value* code = v->Find("code");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : "";
}

// Tenants on the test cluster and snapshot chunks on the object-store
// stand-in, in a bucket of a cluster name no other test uses.
class SnapshotInfoHandlersTest : public testing::AdminHandlerTest, public lib::aws::testsupport::StandInTest {
 protected:
  SnapshotInfoHandlersTest() : StandInTest("S3") {}

  // The cluster settings are global, so they are saved before being changed and restored in
  // TearDown. The base SetUp runs first and the base TearDown last, so the fixture's own changes
  // lie inside the base's.
  void SetUp() override {
    AdminHandlerTest::SetUp();
    savedCluster_ = cfg::Cluster;
    cfg::Cluster.ID = UniqueName("snapinfo");
    cfg::Cluster.Region = "us-west-2";
    cfg::Cluster.CellEnv = "test";
    snapshot_.sessionBase = Options();
    s3_ = awsx::NewS3(NewSession());
  }
  void TearDown() override {
    cfg::Cluster = savedCluster_;
    AdminHandlerTest::TearDown();
  }

  // The collection is always named c1, the name that recordSnapshots and exportFields have in
  // their SQL.
  std::string tenantWithCollection(std::string_view what) {
    const std::string t = createdTenant(what);
    mustServe(ops::PostRequest("/{t}/ambry/v1beta1/collections", R"({"name":"c1"})"), t);
    return t;
  }
  // Snapshot records in the collection's catalog row.
  void recordSnapshots(const std::string& t, const std::string& snapshots) {
    (void)tenantRows(t, "UPDATE public.collections SET _doc = jsonb_build_object('export_s3', "
                        "jsonb_build_object('snapshots', '" + snapshots + "'::jsonb)) WHERE name = 'c1'");
  }
  // An empty key addresses the bucket itself, as CreateBucket needs, and sends no body; any other
  // key stores a small object. The content is of no interest, since the tests only count objects.
  // A failed ASSERT leaves this helper only, not the calling test.
  void send(const char* op, const std::string& key) {
    lib::http::ClientRequest r;
    r.method = "PUT";
    r.url = *s3_->ObjectURL(awsx::GetBucketName(), key);
    // Drops the character that ObjectURL leaves at the end when there is no key, so that the URL
    // names the bucket.
    if (key.empty()) r.url.pop_back();
    if (!key.empty()) r.body = "{}";
    auto got = s3_->session()->Send({&lib::aws::kS3, op}, r);
    ASSERT_TRUE(got.ok()) << op << " " << key << ": " << got.error().Message();
  }
  // The exported field list of c1 in its catalog row; "none" without one.
  std::string exportFields(const std::string& t) {
    std::vector<std::string> rows = tenantRows(
        t, "SELECT coalesce(_doc->'export_s3'->'configuration'->>'fields', 'none') FROM public.collections "
           "WHERE name = 'c1'");
    // "no row" means that c1 itself is missing, while "none" comes from the query when the row is
    // there but holds no field list.
    return rows.empty() ? "no row" : rows[0];
  }

  cfg::ClusterConfig savedCluster_;
  std::shared_ptr<lib::aws::S3Client> s3_;
};

// If body and code are both nullptr, only the status is checked, as in the row with the
// undecodable time.
struct SnapshotCase {
  const char* name;
  const char* snapshots;  // nullptr: none recorded
  bool bucket;
  std::vector<std::string> keys;  // "{t}" is the tenant
  std::vector<std::string> refused;
  ops::TestRequest request;
  int status;
  const char* body;  // nullptr: only code is compared
  const char* code;
};

TEST_F(SnapshotInfoHandlersTest, SnapshotInfo) {
  // t2 stands last and is the time expected as the latest. Of the seven objects in the first row
  // only the two under "{t}/c1/t2/" count, so the expected chunkCount is 2.
  const char* twoSnapshots = R"([{"Commit_Timestamp": "t1"}, {"Commit_Timestamp": "t2"}])";
  const std::vector<SnapshotCase> cases = {
      // Only the latest snapshot's chunks of this tenant and collection count:
      // not an older snapshot's, nor those under a longer name at any level.
      {"latest snapshot's chunks",
       twoSnapshots,
       true,
       {"{t}/c1/t2/0/data.json", "{t}/c1/t2/1/data.json", "{t}/c1/t1/0/data.json", "{t}/c1/t22/0/data.json",
        "{t}/c10/t2/0/data.json", "{t}x/c1/t2/0/data.json", "other/c1/t2/0/data.json"},
       {},
       info(),
       200,
       R"({"chunkCount":2,"collection":"c1","latestSnapshotTime":"t2"})",
       nullptr},
      {"recorded snapshot without chunks", twoSnapshots, true, {}, {}, info(), 200,
       R"({"chunkCount":0,"collection":"c1","latestSnapshotTime":"t2"})", nullptr},
      {"member named in another case", R"([{"commit_timestamp": "t3"}])", true, {"{t}/c1/t3/0/data.json"}, {},
       info(), 200, R"({"chunkCount":1,"collection":"c1","latestSnapshotTime":"t3"})", nullptr},
      {"no snapshot recorded", nullptr, true, {"{t}/c1/t2/0/data.json"}, {}, info(), 404,
       R"({"code":"NotFound","message":"not found"})", nullptr},
      {"empty snapshot list", "[]", true, {}, {}, info(), 404, R"({"code":"NotFound","message":"not found"})",
       nullptr},
      {"missing collection", nullptr, true, {}, {}, info("nope"), 404, R"({"code":"NotFound","message":"not found"})",
       nullptr},
      {"missing bucket", twoSnapshots, false, {}, {}, info(), 404, nullptr, "NoSuchBucket"},
      {"scope refused", twoSnapshots, true, {"{t}/c1/t2/0/data.json"}, {"catalog.datasets.read"}, info(), 404,
       R"({"code":"NotFound","message":"not found"})", nullptr},
      {"undecodable snapshot time", R"([{"Commit_Timestamp": 5}])", true, {}, {}, info(), 500, nullptr, nullptr},
  };
  for (const SnapshotCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new cluster name for each case, so that the row without a bucket cannot find one created
    // by an earlier row.
    cfg::Cluster.ID = UniqueName("snapinfo");
    const std::string t = tenantWithCollection("snap");
    if (tc.snapshots != nullptr) recordSnapshots(t, tc.snapshots);
    // Must come before the objects are put, which need the bucket to exist.
    if (tc.bucket) send("CreateBucket", "");
    for (const std::string& k : tc.keys) send("PutObject", WithTenant(k, t));
    // The refusal is ErrNotAuthorized, yet the row expects 404 with the same body as for a missing
    // collection, so the answer does not reveal that c1 exists.
    for (const std::string& scope : tc.refused) auth_->refusals.push_back({scope, errors::ErrNotAuthorized});
    ops::TestAnswer a = serve(tc.request, t);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (tc.body != nullptr) {
      EXPECT_EQ(Text(a), tc.body);
    }
    if (tc.code != nullptr) {
      EXPECT_EQ(codeOf(a), tc.code) << a.body;
    }
    // Refusals stay in the fixture until cleared and would otherwise apply to the next row too.
    auth_->refusals.clear();
  }
}

// The tenant name is never created. The code differs from that for a missing collection in an
// existing tenant, which is NotFound.
TEST_F(SnapshotInfoHandlersTest, SnapshotInfoOfAMissingTenant) {
  ops::TestAnswer a = serve(info(), newTenantName("gone"));
  EXPECT_EQ(a.status, 404) << a.body;
  EXPECT_EQ(codeOf(a), "NoSuchCollection") << a.body;
}

// fields is checked after refused requests and reads as well, which shows that they left the
// stored list alone.
struct ExportCase {
  const char* name;
  std::vector<ops::TestRequest> seed;
  bool migrating;
  ops::TestRequest request;
  int status;
  const char* body;
  const char* fields;  // exportFields afterwards
};

TEST_F(SnapshotInfoHandlersTest, ExportConfiguration) {
  // The names are out of alphabetical order on purpose of the check: a list sorted anywhere
  // between write and read would come back as a, b and fail.
  const std::vector<ops::TestRequest> ba = {configure(R"({"exportFields":["b","a"]})")};
  const std::vector<ExportCase> cases = {
      {"nothing configured", {}, false, getExport(), 200, R"({"exportFields":null})", "none"},
      {"configure", {}, false, configure(R"({"exportFields":["b","a"]})"), 200, "", R"(["b", "a"])"},
      {"read back in order", ba, false, getExport(), 200, R"({"exportFields":["b","a"]})", R"(["b", "a"])"},
      {"configure again replaces", ba, false, configure(R"({"exportFields":["c"]})"), 200, "", R"(["c"])"},
      {"configure an empty list", ba, false, configure(R"({"exportFields":[]})"), 200, "", "[]"},
      {"read during a migration", ba, true, getExport(), 200, R"({"exportFields":["b","a"]})", R"(["b", "a"])"},
      {"configure during a migration changes nothing", ba, true, configure(R"({"exportFields":["c"]})"), 503,
       R"({"code":"ServerUnavailable","message":"server unvailable"})", R"(["b", "a"])"},
      {"configure without exportFields", ba, false, configure("{}"), 422, nullptr, R"(["b", "a"])"},
      {"configure with a null list", ba, false, configure(R"({"exportFields":null})"), 422, nullptr,
       R"(["b", "a"])"},
      {"configure without a body", ba, false, ops::PutRequest(internal("c1", "/configure/export"), std::nullopt),
       422, nullptr, R"(["b", "a"])"},
      {"configure a missing collection", {}, false, configure(R"({"exportFields":["a"]})", "nope"), 404, nullptr,
       "none"},
      {"read a missing collection", {}, false, getExport("nope"), 200, R"({"exportFields":null})", "none"},
  };
  for (const ExportCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string t = tenantWithCollection("exp");
    // Seeding has to finish before the tenant is marked as migrating, since configuring is then
    // answered with 503.
    for (const ops::TestRequest& s : tc.seed) mustServe(s, t);
    if (tc.migrating) migrating_.insert(t);
    // Taken after seeding, because the seeding writes ask about migration too and must not be
    // counted.
    const int checksBefore = migrationChecks_;
    ops::TestAnswer a = serve(tc.request, t);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (tc.body != nullptr) {
      EXPECT_EQ(Text(a), tc.body);
    }
    // PostgreSQL prints jsonb with a space after the comma, so the stored list reads ["b", "a"]
    // where the answer has ["b","a"]. For the rows on the collection "nope" this still looks at
    // c1, which must stay untouched.
    EXPECT_EQ(exportFields(t), tc.fields);
    // Only a write that passes the binder asks whether the tenant is moving.
    const bool reachesHandler = tc.request.method == "PUT" && tc.status != 422;
    // The write refused with 503 and the one on a missing collection each ask once; reads and the
    // 422 rows do not ask at all.
    EXPECT_EQ(migrationChecks_ - checksBefore, reachesHandler ? 1 : 0);
    migrating_.clear();
  }
}

// Both tenants own a collection named c1, so only the tenant tells the lists apart. The second
// half writes to b and reads a again, to show that neither write reaches the other.
TEST_F(SnapshotInfoHandlersTest, ExportConfigurationIsPerTenant) {
  const std::string a = tenantWithCollection("expa");
  const std::string b = tenantWithCollection("expb");
  mustServe(configure(R"({"exportFields":["x"]})"), a);
  EXPECT_EQ(Text(serve(getExport(), b)), R"({"exportFields":null})");
  EXPECT_EQ(exportFields(b), "none");
  mustServe(configure(R"({"exportFields":["y"]})"), b);
  EXPECT_EQ(Text(serve(getExport(), a)), R"({"exportFields":["x"]})");
}

}  // namespace
}  // namespace ambry::handlers
