// The snapshot clean-ups against the object-store stand-in, reached through
// the process environment as a deployed service would reach its endpoint.
#include "ambry/catalog/snapshot_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ambry/awsx/session.h"
#include "ambry/cfg/config.h"
#include "lib/aws/protocols.h"
#include "lib/runtime/runtime.h"
#include "testing/log_capture.h"
#include "testing/standins.h"

namespace ambry {
namespace {

using testing::LogCapture;

class SnapshotCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cfg::Cluster;
    const std::string url = testing::StandInURL("S3");
    ::setenv("AWS_ENDPOINT_URL", url.c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    static int next = 0;
    cfg::Cluster.ID = "snap" + std::to_string(getpid()) + "x" + std::to_string(next++);
    cfg::Cluster.Region = "us-west-2";
    cfg::Cluster.CellEnv = "test";
    auto session = awsx::NewAWSSession(cfg::Cluster.Region);
    ASSERT_TRUE(session.ok()) << session.error().Message();
    s3_ = awsx::NewS3(*session);
  }
  void TearDown() override { cfg::Cluster = saved_; }

  void send(const std::string& method, const std::string& key) {
    lib::http::ClientRequest r;
    r.method = method;
    r.url = *s3_->ObjectURL(awsx::GetBucketName(), key);
    if (key.empty()) r.url.pop_back();
    if (!key.empty()) r.body = "x";
    auto got = s3_->session()->Send({&lib::aws::kS3, key.empty() ? "CreateBucket" : "PutObject"}, r);
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().Message();
  }
  void makeBucket(const std::vector<std::string>& keys) {
    send("PUT", "");
    for (const std::string& k : keys) send("PUT", k);
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    lib::Error e = s3_->ListAllObjects(lib::Context(), awsx::GetBucketName(), "",
                                       [&](const lib::aws::ListObjectsPage& p) {
                                         for (const auto& o : p.Contents) out.push_back(o.Key);
                                         return lib::Error();
                                       });
    EXPECT_FALSE(e) << e.Message();
    std::sort(out.begin(), out.end());
    return out;
  }

  cfg::ClusterConfig saved_;
  std::shared_ptr<lib::aws::S3Client> s3_;
};

TEST_F(SnapshotCleanupTest, RemovesOnlyTheDeletedPrefix) {
  makeBucket({"acme/c/1/0", "acme/c/2/0", "acme/cd/1/0", "acme/x/1/0", "acme2/c/1/0"});
  cleanupCollectionBucketObjects(lib::Context(), "acme", "c");
  EXPECT_EQ(keys(), (std::vector<std::string>{"acme/cd/1/0", "acme/x/1/0", "acme2/c/1/0"}));
  cleanupTenantBucketObjects(lib::Context(), "acme");
  EXPECT_EQ(keys(), (std::vector<std::string>{"acme2/c/1/0"}));
}

// The request may be over long before the task runs: the task keeps the
// request's logger and nothing else of its context.
TEST_F(SnapshotCleanupTest, BackgroundTasksOutliveTheRequest) {
  makeBucket({"acme/c/1/0", "acme/d/1/0", "acme2/c/1/0"});
  LogCapture logs;
  lib::runtime::Runtime rt;
  {
    auto [request, cancel] = lib::WithCancel(lib::runtime::WithRuntime(logs.context(), rt));
    startCollectionBucketCleanup(request, "acme", "c");
    cancel();
    rt.Stop();  // joins the task
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"acme/d/1/0", "acme2/c/1/0"}));

  lib::runtime::Runtime rt2;
  startTenantBucketCleanup(lib::runtime::WithRuntime(logs.context(), rt2), "acme");
  rt2.Stop();
  EXPECT_EQ(keys(), (std::vector<std::string>{"acme2/c/1/0"}));
  for (const auto& e : logs.entries()) EXPECT_NE(LogCapture::text(e, "level"), "error") << lib::json::Serialize(e);
}

TEST_F(SnapshotCleanupTest, FailuresAreOnlyLogged) {
  // No bucket: the listing fails.
  LogCapture logs;
  const std::string bucket = "\"" + awsx::GetBucketName() + "\"";
  cleanupTenantBucketObjects(logs.context(), "acme");
  cleanupCollectionBucketObjects(logs.context(), "acme", "c");
  auto tenant = logs.withMessage("Failed to delete all objects from bucket " + bucket + " for tenant \"acme\"");
  ASSERT_EQ(tenant.size(), 1u);
  EXPECT_EQ(LogCapture::text(tenant[0], "tenant"), "acme");
  EXPECT_NE(LogCapture::raw(tenant[0], "error"), "null");
  auto collection = logs.withMessage("Failed to delete all objects from bucket " + bucket + " for collection \"c\"");
  ASSERT_EQ(collection.size(), 1u);
  EXPECT_EQ(LogCapture::text(collection[0], "tenant"), "acme");
  EXPECT_EQ(LogCapture::text(collection[0], "collection"), "c");
}

}  // namespace
}  // namespace ambry
