#include "lib/aws/kinesis_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/aws/service_error.h"
#include "lib/aws/standin_support_test.h"

namespace lib::aws {
namespace {

class KinesisTest : public ::testing::Test, public testsupport::StandInTest {
 protected:
  KinesisTest() : StandInTest("KINESIS"), stream_(UniqueName("events-")) {}

  // A stream of shards shards, waited for until it is active.
  void createStream(const Session& session, int shards) {
    lib::json::Value body(lib::json::Object{});
    body.Set("StreamName", stream_);
    body.Set("ShardCount", shards);
    auto made = CallJSON(session, kKinesisJSON, "CreateStream", ctx_, body);
    // The ASSERT_ macros and FAIL() return from the enclosing function, so this helper has to
    // return void.
    ASSERT_TRUE(made.ok()) << made.error().Message();
    KinesisClient client(NewSession());
    // At most 200 tries with 20 ms between them, about 4 seconds of sleep; a failed describe ends
    // the wait at once.
    for (int i = 0; i < 200; ++i) {
      auto d = client.DescribeStream(ctx_, stream_);
      ASSERT_TRUE(d.ok()) << d.error().Message();
      if (d->StreamStatus == "ACTIVE") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "stream " << stream_ << " did not become active";
  }

  std::string stream_;
  Context ctx_;
};

TEST_F(KinesisTest, ShardsRecordsAndIterators) {
  auto session = NewSession();
  KinesisClient client(session);
  // Asked before createStream, so the fresh name must be unknown to the service.
  auto missing = client.DescribeStream(ctx_, stream_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorCode(missing.error()), "ResourceNotFoundException");

  createStream(*session, 12);  // above the stand-in's default shard limit
  auto d = client.DescribeStream(ctx_, stream_);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_EQ(d->ShardIds.size(), 12u);
  EXPECT_EQ(d->ShardIds[0], "shardId-000000000000");
  EXPECT_FALSE(d->HasMoreShards);
  // The stand-in ignores ExclusiveStartShardId: the front answers the next
  // page as the service does.
  auto next = Forward();
  // The handler owns a copy of next and hands it every request without the start field, so only
  // the paged call gets the canned answer. That answer says HasMoreShards true where the first
  // page said false, which shows that the flag is read from each answer.
  fake_.SetHandler([next](const ambry::testing::FakeRequest& r) {
    if (r.body.find("ExclusiveStartShardId") == std::string::npos) return next(r);
    return ambry::testing::FakeResponse::JSON(
        R"({"StreamDescription":{"StreamName":"s","StreamStatus":"ACTIVE","HasMoreShards":true,)"
        R"("Shards":[{"ShardId":"shardId-000000000010"},{"ShardId":"shardId-000000000011"}]}})");
  });
  // Index 9 is the tenth of twelve shards, so exactly the shards at 10 and 11 should follow.
  auto rest = client.DescribeStream(ctx_, stream_, d->ShardIds[9]);
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_EQ(rest->ShardIds, (std::vector<std::string>{d->ShardIds[10], d->ShardIds[11]}));
  EXPECT_TRUE(rest->HasMoreShards);
  EXPECT_NE(fake_.Requests().back().body.find("\"ExclusiveStartShardId\":\"shardId-000000000009\""),
            std::string::npos);
  PassOn();

  // The explicit length carries the data past the zero byte; building from a plain char pointer
  // would stop after "ack ". The 0xff byte is not valid UTF-8, so the round trip also covers
  // binary data.
  const std::string data("ack \0\xff\x01 {\"tenant\":\"t1\"}", 22);
  auto put = client.PutRecord(ctx_, stream_, "ambry", data);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_FALSE(put->SequenceNumber.empty());
  // Sequence numbers are text, too long for any integer type.
  EXPECT_GT(put->SequenceNumber.size(), 20u);

  // The shard comes from the put's answer, since the partition key's hash decides which of the
  // twelve holds the record.
  auto it = client.GetShardIterator(ctx_, stream_, put->ShardId, "TRIM_HORIZON");
  ASSERT_TRUE(it.ok()) << it.error().Message();
  auto records = client.GetRecords(ctx_, *it, 10000);
  ASSERT_TRUE(records.ok()) << records.error().Message();
  ASSERT_EQ(records->Records.size(), 1u);
  const StreamRecord& r = records->Records[0];
  EXPECT_EQ(r.Data, data);
  EXPECT_EQ(r.SequenceNumber, put->SequenceNumber);
  EXPECT_EQ(r.PartitionKey, "ambry");
  ASSERT_TRUE(r.ApproximateArrivalTimestamp.has_value());
  EXPECT_LT(std::chrono::abs(*r.ApproximateArrivalTimestamp - std::chrono::system_clock::now()), std::chrono::minutes(5));
  ASSERT_TRUE(records->NextShardIterator.has_value());

  // Starting after the only record must read nothing, which shows that the given sequence number
  // is excluded.
  auto after = client.GetShardIterator(ctx_, stream_, put->ShardId, "AFTER_SEQUENCE_NUMBER", put->SequenceNumber);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  auto none = client.GetRecords(ctx_, *after);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->Records.empty());

  for (const auto& req : fake_.Requests()) {
    EXPECT_EQ(req.signature, ambry::testing::Signature::kValid);
    EXPECT_TRUE(req.Header("X-Amz-Target").starts_with("Kinesis_20131202.")) << req.Header("X-Amz-Target");
  }
}

}  // namespace
}  // namespace lib::aws
