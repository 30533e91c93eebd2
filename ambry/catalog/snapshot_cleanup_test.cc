// The snapshot clean-ups against the object-store stand-in, reached through
// the process environment as a deployed service would reach its endpoint.
#include "ambry/catalog/snapshot_cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/cfg/config.h"
#include "lib/runtime/runtime.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using testing::LogCapture;

class SnapshotCleanupTest : public ::testing::Test {
 protected:
  void TearDown() override { cfg::Cluster = saved_; }

  cfg::ClusterConfig saved_ = cfg::Cluster;
  testing::SnapshotBucket bucket_;
};

TEST_F(SnapshotCleanupTest, RemovesOnlyTheDeletedPrefix) {
  bucket_.Create({"acme/c/1/0", "acme/c/2/0", "acme/cd/1/0", "acme/x/1/0", "acme2/c/1/0"});
  cleanupCollectionBucketObjects(lib::Context(), "acme", "c");
  EXPECT_EQ(bucket_.Keys(), (std::vector<std::string>{"acme/cd/1/0", "acme/x/1/0", "acme2/c/1/0"}));
  cleanupTenantBucketObjects(lib::Context(), "acme");
  EXPECT_EQ(bucket_.Keys(), (std::vector<std::string>{"acme2/c/1/0"}));
}

// The request may be over long before the task runs: the task keeps the
// request's logger and nothing else of its context.
TEST_F(SnapshotCleanupTest, BackgroundTasksOutliveTheRequest) {
  bucket_.Create({"acme/c/1/0", "acme/d/1/0", "acme2/c/1/0"});
  LogCapture logs;
  lib::runtime::Runtime rt;
  {
    auto [request, cancel] = lib::WithCancel(lib::runtime::WithRuntime(logs.context(), rt));
    startCollectionBucketCleanup(request, "acme", "c");
    cancel();
    rt.Stop();  // joins the task
  }
  EXPECT_EQ(bucket_.Keys(), (std::vector<std::string>{"acme/d/1/0", "acme2/c/1/0"}));

  lib::runtime::Runtime rt2;
  startTenantBucketCleanup(lib::runtime::WithRuntime(logs.context(), rt2), "acme");
  rt2.Stop();
  EXPECT_EQ(bucket_.Keys(), (std::vector<std::string>{"acme2/c/1/0"}));
  for (const auto& e : logs.entries()) EXPECT_NE(LogCapture::text(e, "level"), "error") << lib::json::Serialize(e);
}

TEST_F(SnapshotCleanupTest, FailuresAreOnlyLogged) {
  // No bucket: the listing fails.
  LogCapture logs;
  const std::string bucket = "\"" + bucket_.Name() + "\"";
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
