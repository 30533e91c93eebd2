#include "ambry/awsx/session.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "ambry/cfg/config.h"
#include "lib/aws/standin_support_test.h"

namespace ambry::awsx {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

// The cases fix the edges of the suffix cut: it is done once, it is case-sensitive, and it needs
// the leading hyphen. Empty parts still leave their hyphens, so "Id_1" alone gives "Id_1--".
TEST(BucketNameTest, Cases) {
  struct Case {
    std::string id, region, cell, want;
  } cases[] = {
      {"orders", "eu-west-1", "prod", "orders-eu-west-1-prod"},
      {"orders-migration-target", "eu-west-1", "prod", "orders-eu-west-1-prod"},
      {"-migration-target", "eu-west-1", "prod", "-eu-west-1-prod"},
      {"a-migration-target-migration-target", "r", "c", "a-migration-target-r-c"},
      {"a-MIGRATION-TARGET", "r", "c", "a-MIGRATION-TARGET-r-c"},
      {"migration-target", "r", "c", "migration-target-r-c"},  // 16 characters: kept
      {"Id_1", "", "", "Id_1--"},
      {"", "r", "", "-r-"},
  };
  for (const auto& c : cases) EXPECT_EQ(BucketNameOf(c.id, c.region, c.cell), c.want) << c.id;

  // The configuration is global, so it is saved and put back; the check between uses EXPECT, which
  // goes on after a failure, so the restoring line is still reached.
  cfg::ClusterConfig saved = cfg::Cluster;
  cfg::Cluster.ID = "x-migration-target";
  cfg::Cluster.Region = "us-east-2";
  cfg::Cluster.CellEnv = "Dev";
  EXPECT_EQ(GetBucketName(), "x-us-east-2-Dev");
  cfg::Cluster = saved;
}

class AwsSessionTest : public ::testing::Test, public lib::aws::testsupport::CloudTest {};

TEST_F(AwsSessionTest, RegionDefaultAndThreeRetries) {
  auto empty = NewAWSSession("", Options());
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ((*empty)->Region(), "us-west-2");
  auto named = NewAWSSession("eu-central-1", Options());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->Region(), "eu-central-1");

  // Whatever the base says, a request is tried once and retried 3 times.
  lib::aws::SessionOptions base = Options();
  // Set to 0 to show that the value from base is replaced.
  base.max_retries = 0;
  auto s = NewAWSSession("", base);
  ASSERT_TRUE(s.ok());
  fake_.SetHandler([](const FakeRequest&) { return FakeResponse::XMLError(503, "SlowDown", "slow down"); });
  lib::Error e = DeleteSnapshotsByTenant(*NewS3(*s), "b", "t");
  ASSERT_TRUE(e);
  // One try and three retries, all for the listing: as it fails, no delete request follows.
  EXPECT_EQ(fake_.Requests().size(), 4u);
}

class SnapshotDeleteTest : public ::testing::Test, public lib::aws::testsupport::StandInTest {
 protected:
  SnapshotDeleteTest() : StandInTest("S3"), bucket_(UniqueName("snap-")) {
    auto s = NewAWSSession("", Options());
    // Throws because the fatal assertions of the test framework return from the function and so
    // cannot be used in a constructor.
    if (!s.ok()) throw std::runtime_error(s.error().Message());
    s3_ = NewS3(*s);
    lib::http::ClientRequest r;
    r.method = "PUT";
    r.url = *s3_->ObjectURL(bucket_, "");
    // The URL for an empty key ends in a slash; cutting it leaves the address of the bucket
    // itself, to which the creating PUT goes.
    r.url.pop_back();
    auto made = s3_->session()->Send({&lib::aws::kS3, "CreateBucket"}, r);
    if (!made.ok()) throw std::runtime_error(made.error().Message());
  }

  // Puts keys from a few threads: a thousand requests one by one are slow.
  void putAll(const std::vector<std::string>& keys) {
    std::vector<std::thread> threads;
    constexpr size_t kThreads = 8;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes every eighth key starting at t, so thread 3 puts keys 3, 11, 19 and so
        // on. No key is put twice and the threads share nothing that they write.
        for (size_t i = t; i < keys.size(); i += kThreads) {
          lib::http::ClientRequest r;
          r.method = "PUT";
          r.url = *s3_->ObjectURL(bucket_, keys[i]);
          r.body = "x";
          auto got = s3_->session()->Send({&lib::aws::kS3, "PutObject"}, r);
          EXPECT_TRUE(got.ok()) << keys[i];
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> keysUnder(const std::string& prefix) {
    std::vector<std::string> keys;
    lib::Error e = s3_->ListAllObjects(lib::Context(), bucket_, prefix, [&](const lib::aws::ListObjectsPage& p) {
      for (const auto& o : p.Contents) keys.push_back(o.Key);
      return lib::Error();
    });
    EXPECT_FALSE(e) << e.Message();
    return keys;
  }

  // Delete requests, a retried one counted once.
  size_t deleteRequests() {
    // Batches hold different keys and so differ in their bodies, while a retry repeats its body
    // and falls together with the first try.
    std::set<std::string> bodies;
    for (const auto& r : fake_.Requests()) {
      if (r.method == "POST") bodies.insert(r.body);
    }
    return bodies.size();
  }

  std::string bucket_;
  std::shared_ptr<lib::aws::S3Client> s3_;
};

TEST_F(SnapshotDeleteTest, TenantOverTwoPagesInBatchesOfAHundred) {
  std::vector<std::string> keys;
  // 1050 keys are more than the 1000 that S3 returns in one page, and they make ten full batches
  // and one of 50, hence the 11 requests expected below.
  for (int i = 0; i < 1050; ++i) keys.push_back("t1/c" + std::to_string(i % 3) + "/" + std::to_string(i));
  // These two begin with "t1" but not with "t1/", and must survive the deletion of tenant "t1".
  keys.push_back("t10/c0/0");
  keys.push_back("t1x");
  putAll(keys);
  fake_.ClearRequests();

  ASSERT_FALSE(DeleteSnapshotsByTenant(*s3_, bucket_, "t1"));
  EXPECT_EQ(deleteRequests(), 11u);
  size_t lists = 0;
  for (const auto& r : fake_.Requests()) lists += r.method == "GET";
  // At least two and not exactly two, because a retried listing is counted again.
  EXPECT_GE(lists, 2u);
  EXPECT_TRUE(keysUnder("t1/").empty());
  EXPECT_EQ(keysUnder("t10/"), std::vector<std::string>{"t10/c0/0"});
  EXPECT_EQ(keysUnder("t1x"), std::vector<std::string>{"t1x"});
}

TEST_F(SnapshotDeleteTest, CollectionPrefix) {
  // "t/cc/1" shares its first characters with collection "c" and shows that the prefix ends at the
  // slash.
  putAll({"t/c/1", "t/c/2", "t/cc/1", "t/d/1"});
  ASSERT_FALSE(DeleteSnapshotsByCollection(*s3_, bucket_, "t", "c"));
  EXPECT_EQ(keysUnder("t/"), (std::vector<std::string>{"t/cc/1", "t/d/1"}));

  // Nothing under the prefix: success without a delete request.
  fake_.ClearRequests();
  EXPECT_FALSE(DeleteSnapshotsByCollection(*s3_, bucket_, "t", "c"));
  EXPECT_FALSE(DeleteSnapshotsByTenant(*s3_, bucket_, "none"));
  EXPECT_EQ(deleteRequests(), 0u);
}

TEST_F(SnapshotDeleteTest, FailuresAreReturned) {
  putAll({"t/c/1", "t/c/2"});
  auto forward = Forward();
  fake_.SetHandler([forward](const FakeRequest& r) {
    if (r.method == "POST") {
      // S3 reports keys it could not delete inside the body of an otherwise normal answer, so the
      // error has to come from reading that body and must name the key.
      return FakeResponse::XML(
          "<DeleteResult><Error><Key>t/c/2</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
          "</DeleteResult>");
    }
    return forward(r);
  });
  lib::Error e = DeleteSnapshotsByCollection(*s3_, bucket_, "t", "c");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("t/c/2"), std::string::npos) << e.Message();

  // The second half covers the other kind of failure, where the service refuses a request as a
  // whole instead of a single key.
  FailFirst("", 100, FakeResponse::XMLError(403, "AccessDenied", "Access Denied"), forward);
  e = DeleteSnapshotsByTenant(*s3_, bucket_, "t");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("AccessDenied"), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace ambry::awsx
