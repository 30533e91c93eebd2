#include "lib/streamconsumer/ddb/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/aws/service_error.h"
#include "lib/aws/standin_support_test.h"

namespace lib::streamconsumer::ddb {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

// On the table stand-in, with the real clock: the flush task ticks in real
// time, and back-off pauses are shortened instead.
class CheckpointTest : public ::testing::Test, public lib::aws::testsupport::StandInTest {
 protected:
  CheckpointTest() : StandInTest("DYNAMODB"), table_(UniqueName("checkpoints-")) {
    lib::aws::SessionOptions o = Options();
    o.runtime = &rt_real_;
    o.base_delay = std::chrono::milliseconds(1);
    o.throttle_base_delay = std::chrono::milliseconds(1);
    client_ = std::make_shared<lib::aws::DynamoDBClient>(NewSession(o));
  }

  void createTable() {
    lib::aws::CreateTableInput in;
    in.TableName = table_;
    in.AttributeDefinitions = {{"namespace", "S"}, {"shard_id", "S"}};
    in.KeySchema = {{"namespace", "HASH"}, {"shard_id", "RANGE"}};
    // An Error tests true when it holds a failure, so ASSERT_FALSE on a call means that it
    // succeeded.
    ASSERT_FALSE(client_->CreateTable(ctx_, in));
    ASSERT_FALSE(client_->WaitUntilTableExists(ctx_, table_, {std::chrono::milliseconds(20), 250}));
    // Drops the set-up calls so that a test counts its own requests only.
    fake_.ClearRequests();
  }
  // With an hour between ticks the periodic flush does not run during a test, so the PutItem
  // requests counted come from Shutdown.
  std::shared_ptr<Checkpoint> open(std::vector<Option> options = {WithMaxInterval(std::chrono::hours(1))}) {
    auto c = New(ctx_, client_, "ambry", table_, std::move(options));
    // The ASSERT macros work only in functions returning void, so a failure is thrown here
    // instead.
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    return *c;
  }
  size_t requests(std::string_view op) const {
    size_t n = 0;
    // Counts requests as the fake received them, so each retry inside the client adds one.
    for (const auto& r : fake_.Requests()) n += r.Operation() == op;
    return n;
  }
  // The table's items as namespace/shard_id -> sequence_number.
  std::map<std::string, std::string> items() {
    std::map<std::string, std::string> out;
    auto page = client_->Scan(ctx_, table_);
    EXPECT_TRUE(page.ok()) << page.error().Message();
    if (!page.ok()) return out;
    for (const auto& item : page->Items) {
      // Exactly the three attributes: an item with one missing or one too many fails here.
      EXPECT_EQ(item.as_object().size(), 3u) << lib::json::Serialize(item);
      out[lib::aws::StringAttributeOf(item, "namespace").value_or("?") + "/" +
          lib::aws::StringAttributeOf(item, "shard_id").value_or("?")] =
          lib::aws::StringAttributeOf(item, "sequence_number").value_or("?");
    }
    return out;
  }

  lib::runtime::Runtime rt_real_;
  std::string table_;
  std::shared_ptr<lib::aws::DynamoDBClient> client_;
  Context ctx_;
};

TEST_F(CheckpointTest, MissingTableIsAnError) {
  // createTable is left out on purpose, so the DescribeTable call in New is what fails.
  auto c = New(ctx_, client_, "ambry", table_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(lib::aws::ErrorCode(c.error()), "ResourceNotFoundException");
}

TEST_F(CheckpointTest, SetStaysInMemoryUntilShutdown) {
  createTable();
  auto store = open();
  auto none = store->Get(ctx_, "events", "shardId-000000000000");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, "");
  auto get = fake_.Requests().back();
  EXPECT_EQ(get.Operation(), "GetItem");
  EXPECT_NE(get.body.find("\"ConsistentRead\":true"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find(R"("namespace":{"S":"ambry-events"})"), std::string::npos) << get.body;

  ASSERT_FALSE(store->Set("events", "shardId-000000000000", "100"));
  ASSERT_FALSE(store->Set("events", "shardId-000000000000", "200"));  // replaces the first
  ASSERT_FALSE(store->Set("events", "shardId-000000000001", "300"));
  Error empty = store->Set("events", "shardId-000000000002", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.Message(), "sequence number should not be empty");
  // Not flushed yet: Get reads the table only.
  EXPECT_EQ(*store->Get(ctx_, "events", "shardId-000000000000"), "");
  EXPECT_EQ(requests("PutItem"), 0u);

  EXPECT_FALSE(store->Shutdown());
  // Three accepted Sets on two shards leave two map entries, hence two puts; the value 100 never
  // reaches the table.
  EXPECT_EQ(requests("PutItem"), 2u);
  EXPECT_EQ(items(), (std::map<std::string, std::string>{{"ambry-events/shardId-000000000000", "200"},
                                                         {"ambry-events/shardId-000000000001", "300"}}));
  // The next store reads what the last flush wrote.
  auto next = open();
  EXPECT_EQ(*next->Get(ctx_, "events", "shardId-000000000000"), "200");
  // Same shard ID under another stream: the namespace is "ambry-other", so the entry of
  // "ambry-events" must not be found.
  EXPECT_EQ(*next->Get(ctx_, "other", "shardId-000000000000"), "");
  fake_.ClearRequests();
  // A store with no entries flushes without any table call.
  EXPECT_FALSE(next->Shutdown());
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(CheckpointTest, ItemWithoutSequenceNumberReadsEmpty) {
  createTable();
  lib::aws::Item item(lib::json::Object{});
  item.Set("namespace", lib::aws::StringAttribute("ambry-events"));
  item.Set("shard_id", lib::aws::StringAttribute("s0"));
  // Written through the client, because Set refuses an empty number and the store could not
  // produce such an item.
  ASSERT_FALSE(client_->PutItem(ctx_, table_, item));
  auto got = open()->Get(ctx_, "events", "s0");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "");
}

TEST_F(CheckpointTest, FlushesEveryIntervalAndStopsWhenDestroyed) {
  createTable();
  {
    auto store = open({WithMaxInterval(std::chrono::milliseconds(30))});
    ASSERT_FALSE(store->Set("events", "s0", "7"));
    // Waits up to 500 x 10 ms = 5 s for three ticks that need about 90 ms, which leaves room for a
    // slow machine.
    for (int i = 0; i < 500 && requests("PutItem") < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(requests("PutItem"), 3u);  // every entry, changed or not, on every tick
    EXPECT_EQ(items()["ambry-events/s0"], "7");
  }
  // Destroyed without Shutdown: the flush task was joined.
  const size_t after = fake_.Requests().size();
  // 200 ms covers more than six intervals of 30 ms, so a task still alive would have added
  // requests.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake_.Requests().size(), after);
}

TEST_F(CheckpointTest, ShutdownWaitsForARunningFlushThenFlushesAgain) {
  createTable();
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  auto next = Forward();
  // Holds the first PutItem inside the service until the test releases it, which keeps one flush
  // in progress. Later puts find arrived already set and pass straight through.
  fake_.SetHandler([&, next](const FakeRequest& r) {
    if (r.Operation() == "PutItem") {
      std::unique_lock l(mu);
      if (!arrived) {
        arrived = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
      }
    }
    return next(r);
  });
  auto store = open({WithMaxInterval(std::chrono::milliseconds(20))});
  ASSERT_FALSE(store->Set("events", "s0", "1"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return arrived; }));
  }
  // The held flush took its snapshot with "1", so this Set neither waits for it nor changes it.
  // Only the save made by Shutdown can bring "2" to the table.
  ASSERT_FALSE(store->Set("events", "s0", "2"));
  std::atomic<bool> done{false};
  Error shut;
  std::thread t([&] {
    shut = store->Shutdown();
    done = true;
  });
  // Gives Shutdown time to return too early; it must still be waiting for the held put.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  // The join comes before shut is read, since the other thread writes it without a lock.
  t.join();
  EXPECT_FALSE(shut) << shut.Message();
  // One put is the held one with "1", the other the final flush with "2".
  EXPECT_EQ(requests("PutItem"), 2u);
  EXPECT_EQ(items()["ambry-events/s0"], "2");
  fake_.SetHandler(Forward());  // the handler refers to this frame
}

TEST_F(CheckpointTest, ThroughputExceededIsRetriedOtherFailuresAreNot) {
  createTable();
  auto store = open();
  // This answer and the AccessDeniedException below share status 400, so the error code alone
  // decides whether the store tries again.
  const auto throttled = FakeResponse::JSONError(400, "ProvisionedThroughputExceededException", "slow down");
  // 3 retries per call: 6 refusals take two whole calls, the third succeeds.
  FailFirst("GetItem", 6, throttled, Forward());
  auto got = store->Get(ctx_, "events", "s0");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Six refused requests plus the one that is answered.
  EXPECT_EQ(requests("GetItem"), 7u);

  fake_.ClearRequests();
  FailFirst("GetItem", 1, FakeResponse::JSONError(400, "AccessDeniedException", "no"), Forward());
  auto denied = store->Get(ctx_, "events", "s0");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(lib::aws::ErrorCode(denied.error()), "AccessDeniedException");
  // A single request shows that neither the client nor the loop in Get repeats this error.
  EXPECT_EQ(requests("GetItem"), 1u);

  // A flush that is refused starts over with every entry.
  ASSERT_FALSE(store->Set("events", "s0", "1"));
  ASSERT_FALSE(store->Set("events", "s1", "2"));
  fake_.ClearRequests();
  FailFirst("PutItem", 5, throttled, Forward());
  EXPECT_FALSE(store->Shutdown());
  // The entries go out in key order, so all 5 refusals hit s0 and s1 is not tried before s0
  // succeeds: 5 + 1 for s0 + 1 for s1 = 7.
  EXPECT_EQ(requests("PutItem"), 7u);
  EXPECT_EQ(items().size(), 2u);
}

}  // namespace
}  // namespace lib::streamconsumer::ddb
