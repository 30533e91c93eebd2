#include "lib/aws/dynamodb_client.h"

#include <gtest/gtest.h>

#include "lib/aws/service_error.h"
#include "lib/aws/standin_support_test.h"

namespace lib::aws {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;
using lib::json::Value;

class DynamoDBTest : public ::testing::Test, public testsupport::StandInTest {
 protected:
  DynamoDBTest() : StandInTest("DYNAMODB"), table_(UniqueName("checkpoints-")) {}

  // Builds an item of string attributes: {{"shard_id", "a"}} becomes {"shard_id": {"S": "a"}}.
  static Item item(std::initializer_list<std::pair<const char*, const char*>> attrs) {
    Value v(lib::json::Object{});
    for (const auto& [name, text] : attrs) v.Set(name, StringAttribute(text));
    return v;
  }

  // A table with the checkpoint layout, waited for on the real clock.
  void createTable(DynamoDBClient& client) {
    // A fatal assertion returns from the function it stands in, so this helper has to be void, and
    // a failure ends the helper and not the calling test.
    ASSERT_FALSE(client.CreateTable(ctx_, {table_, {{"namespace", "S"}, {"shard_id", "S"}},
                                           {{"namespace", "HASH"}, {"shard_id", "RANGE"}}, 1, 1}));
    // 200 tries with 20 milliseconds between them give the table about 4 seconds of real time to
    // become active.
    Error e = DynamoDBClient(realClockSession()).WaitUntilTableExists(
        ctx_, table_, {.interval = std::chrono::milliseconds(20), .max_attempts = 200});
    ASSERT_FALSE(e) << e.Message();
  }
  std::shared_ptr<Session> realClockSession() {
    SessionOptions o = Options();
    // The options hold the runtime by pointer, so real_ is a fixture member that outlives the
    // sessions made here.
    o.runtime = &real_;
    return NewSession(o);
  }

  std::string table_;
  lib::runtime::Runtime real_;
  Context ctx_;
};

TEST_F(DynamoDBTest, TableLifeAndItems) {
  DynamoDBClient client(NewSession());
  auto missing = client.DescribeTable(ctx_, table_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorCode(missing.error()), "ResourceNotFoundException");

  createTable(client);
  auto described = client.DescribeTable(ctx_, table_);
  ASSERT_TRUE(described.ok()) << described.error().Message();
  EXPECT_EQ(described->TableStatus, "ACTIVE");
  EXPECT_EQ(described->TableName, table_);
  // Creating it again: the service's own code for a table that exists.
  Error again = client.CreateTable(ctx_, {table_, {{"namespace", "S"}, {"shard_id", "S"}},
                                          {{"namespace", "HASH"}, {"shard_id", "RANGE"}}, 1, 1});
  EXPECT_EQ(ErrorCode(again), "ResourceInUseException") << again.Message();

  const Item key = item({{"namespace", "ambry-s1"}, {"shard_id", "shardId-000000000000"}});
  // A key with no item is a success without a value, so ok() is checked before the optional.
  auto none = client.GetItem(ctx_, table_, key, true);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(client.PutItem(
      ctx_, table_,
      item({{"namespace", "ambry-s1"}, {"shard_id", "shardId-000000000000"}, {"sequence_number", "4959"}})));
  fake_.ClearRequests();
  auto got = client.GetItem(ctx_, table_, key, true);
  ASSERT_TRUE(got.ok() && got->has_value()) << got.error().Message();
  EXPECT_EQ(StringAttributeOf(**got, "sequence_number"), "4959");
  EXPECT_EQ(StringAttributeOf(**got, "absent"), std::nullopt);
  auto sent = lib::json::Parse(fake_.Requests().back().body);
  EXPECT_TRUE(sent->Find("ConsistentRead")->as_bool());
  EXPECT_EQ(fake_.Requests().back().Header("X-Amz-Target"), "DynamoDB_20120810.GetItem");
  EXPECT_EQ(fake_.Requests().back().Header("Content-Type"), "application/x-amz-json-1.0");
}

TEST_F(DynamoDBTest, WaitForATableThatNeverComes) {
  DynamoDBClient client(NewSession());
  fake_.ClearRequests();
  Error e = client.WaitUntilTableExists(ctx_, table_, {.interval = std::chrono::seconds(5), .max_attempts = 3});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("did not become active after 3 attempts"), std::string::npos) << e.Message();
  // One request per attempt: the wait tolerates ResourceNotFoundException and the session must not
  // retry it, or the count would pass 3.
  EXPECT_EQ(fake_.Requests().size(), 3u);
  // The waits were the interval, on the session's clock.
  auto sleeps = clock_->Sleeps();
  // The third attempt gives up before sleeping, so three attempts leave two sleeps. They are read
  // from the end, so sleeps recorded earlier do not matter.
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[sleeps.size() - 1], std::chrono::seconds(5));
  EXPECT_EQ(sleeps[sleeps.size() - 2], std::chrono::seconds(5));

  // Another failure ends the wait at once.
  fake_.SetHandler([](const FakeRequest&) {
    return FakeResponse::JSONError(400, "AccessDeniedException", "not allowed");
  });
  e = client.WaitUntilTableExists(ctx_, table_, {.interval = std::chrono::seconds(5), .max_attempts = 3});
  EXPECT_EQ(ErrorCode(e), "AccessDeniedException");
}

TEST_F(DynamoDBTest, ScanPagesAndThrottling) {
  DynamoDBClient client(NewSession());
  createTable(client);
  for (const char* shard : {"a", "b", "c"}) {
    ASSERT_FALSE(client.PutItem(ctx_, table_, item({{"namespace", "n"}, {"shard_id", shard}})));
  }
  // A page that stops early names where the next begins.
  auto next = Forward();
  // Shared so that copies of the handler see one flag. exchange(false) yields true once, and the
  // operation is tested first so that a request other than Scan cannot use it up.
  auto first = std::make_shared<std::atomic<bool>>(true);
  fake_.SetHandler([next, first](const FakeRequest& r) {
    if (r.Operation() != "Scan" || !first->exchange(false)) return next(r);
    FakeRequest limited = r;
    auto body = lib::json::Parse(r.body);
    body->Set("Limit", 2);
    limited.body = lib::json::Serialize(*body);
    return next(limited);
  });
  std::vector<std::string> shards;
  std::optional<Item> start;
  int pages = 0;
  // With Limit 2 the first page holds two of the three items and a key; the second starts after
  // that key, holds the last item and has no key, so the loop ends at 2 pages. The bound of 10
  // stops the test if the key never goes away.
  do {
    auto page = client.Scan(ctx_, table_, start);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    for (const auto& i : page->Items) shards.push_back(*StringAttributeOf(i, "shard_id"));
    start = page->LastEvaluatedKey;
    ++pages;
  } while (start && pages < 10);
  std::sort(shards.begin(), shards.end());
  EXPECT_EQ(shards, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pages, 2);
  // The newest request is the second Scan, which must carry the first page's key.
  auto second = lib::json::Parse(fake_.Requests().back().body);
  ASSERT_NE(second->Find("ExclusiveStartKey"), nullptr);

  // Throughput exceeded is a throttling code: retried by the session.
  fake_.ClearRequests();
  FailFirst("GetItem", 2,
            FakeResponse::JSONError(400, "ProvisionedThroughputExceededException", "The level of configured "
                                                                                    "provisioned throughput for the "
                                                                                    "table was exceeded."),
            Forward());
  auto got = client.GetItem(ctx_, table_, item({{"namespace", "n"}, {"shard_id", "a"}}), true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->has_value());
  // Two refused tries and the one that succeeds.
  EXPECT_EQ(fake_.Requests().size(), 3u);
}

}  // namespace
}  // namespace lib::aws
