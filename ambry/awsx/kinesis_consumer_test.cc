#include "ambry/awsx/kinesis_consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ambry/awsx/session.h"
#include "lib/aws/service_error.h"
#include "lib/streamconsumer/stream_support_test.h"

namespace ambry::awsx {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

// Keeps what it is handed; cancels the scan once `until` records came.
class Recording final : public MessageProcessor {
 public:
  explicit Recording(size_t until, lib::CancelFunc cancel) : until_(until), cancel_(std::move(cancel)) {}
  bool Process(std::string_view body, std::optional<std::chrono::system_clock::time_point> arrival,
               const std::shared_ptr<lib::aws::KinesisClient>& kinesis) override {
    // Shards call this at the same time, so the lock covers the containers and the count together.
    std::lock_guard l(mu_);
    // Returns before anything is recorded, so a left record shows in none of the counts and does
    // not bring the cancellation nearer.
    if (body == kLeave) return false;
    bodies.insert(std::string(body));
    arrivals += arrival.has_value();
    // Kept as a set of addresses: a size of 1 after many records proves that they were all handed
    // the same client.
    clients.insert(kinesis.get());
    // The record that triggers the cancellation is still reported as done, so it is checkpointed
    // like the others and the next cycle does not see it again.
    if (bodies.size() >= until_) cancel_();
    return true;
  }
  static constexpr std::string_view kLeave = "leave";
  std::mutex mu_;
  // A multiset rather than a set, so that a record delivered twice makes the comparison with the
  // expected bodies fail.
  std::multiset<std::string> bodies;                 // guarded by mu_
  size_t arrivals = 0;                               // guarded by mu_
  std::set<const lib::aws::KinesisClient*> clients;  // guarded by mu_

 private:
  const size_t until_;
  const lib::CancelFunc cancel_;
};

// One front for both stand-ins: stream requests to the stream one, table
// requests to the table one.
class KinesisConsumerTest : public ::testing::Test, public lib::streamconsumer::testsupport::StreamTest {
 protected:
  KinesisConsumerTest() : table_(UniqueName("checkpoints-")) {
    route_ = [streams = Forward(), tables = ambry::testing::ForwardTo(ambry::testing::StandInURL("DYNAMODB"))](
                 const FakeRequest& r) {
      // Both services speak JSON over POST and name the operation in this header, whose prefix
      // tells the service; the path would not tell them apart.
      return r.Header("X-Amz-Target").starts_with("DynamoDB_") ? tables(r) : streams(r);
    };
    fake_.SetHandler(route_);
  }
  // Puts the plain route back, so that no scripted handler is left in place while the base classes
  // are torn down.
  ~KinesisConsumerTest() { fake_.SetHandler(route_); }

  // On the real clock, with short back-off: the flush task and the
  // table-exists wait run in real time.
  std::shared_ptr<lib::aws::Session> realSession() {
    lib::aws::SessionOptions o = Options();
    o.runtime = &real_;
    o.base_delay = std::chrono::milliseconds(1);
    o.throttle_base_delay = std::chrono::milliseconds(1);
    return NewSession(o);
  }
  // On the test's fake clock (every pause recorded), without the session's
  // own retries.
  std::shared_ptr<lib::aws::Session> fakeSession() {
    lib::aws::SessionOptions o = Options();
    // With no retries inside the session, one attempt of the set-up's retry loop is exactly one
    // request, which the counts in the retry test depend on.
    o.max_retries = 0;
    return NewSession(o);
  }
  // Answers op with code the first n times, then routes.
  void refuse(std::map<std::string, std::pair<std::string, int>> script) {
    // The counters sit behind shared pointers because the handler may be copied; copies then count
    // down together instead of each starting afresh.
    auto left = std::make_shared<std::map<std::string, std::pair<std::string, int>>>(std::move(script));
    auto mu = std::make_shared<std::mutex>();
    fake_.SetHandler([left, mu, route = route_](const FakeRequest& r) {
      {
        std::lock_guard l(*mu);
        auto it = left->find(r.Operation());
        if (it != left->end() && it->second.second > 0) {
          --it->second.second;
          return FakeResponse::JSONError(400, it->second.first, "scripted");
        }
      }
      return route(r);
    });
  }
  // Counts what arrived at the fake, refused requests and the session's own retries included.
  size_t requests(std::string_view op) const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.Operation() == op;
    return n;
  }
  std::chrono::nanoseconds pauses(std::chrono::nanoseconds of) const {
    std::chrono::nanoseconds total{0};
    for (auto d : clock_->Sleeps()) total += d == of ? d : std::chrono::nanoseconds(0);
    return total;
  }

  lib::runtime::Runtime real_;
  std::string table_;
  // The unscripted handler. Scripts wrap this one and not the handler currently set, so a new
  // script replaces the previous one instead of stacking on it.
  ambry::testing::CloudFake::Handler route_;
};

// The null processor does no harm here: the missing session is reported before anything else is
// looked at.
TEST_F(KinesisConsumerTest, WithoutSession) {
  auto c = EnsureKinesisConsumer(lib::Context(), nullptr, nullptr, "ambry", table_, stream_, 1, 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "AWS session not created");
}

// A cycle creates the table, processes every record and flushes the
// checkpoints at Stop; the next cycle resumes after them.
TEST_F(KinesisConsumerTest, CyclesResumeAfterTheFlushedCheckpoints) {
  auto shards = createStream(3);
  // Three shards with three records each make nine distinct bodies, as the shard's id is part of
  // the text.
  std::multiset<std::string> want;
  for (const auto& s : shards) {
    for (int i = 0; i < 3; ++i) {
      put(s, s.id + "#" + std::to_string(i));
      want.insert(s.id + "#" + std::to_string(i));
    }
  }
  auto session = realSession();
  // One whole life of a consumer: set-up, Run until enough records came, Stop. The cycles share
  // only the session and the table, so whatever the second one knows of the first comes from the
  // stored checkpoints.
  auto cycle = [&](size_t until) {
    // The deadline is a guard against hanging: if records are missing, the scan ends after 30 s
    // and the comparison of the bodies fails.
    auto [ctx, cancel] = lib::WithDeadline(lib::Context(), lib::Context::Clock::now() + std::chrono::seconds(30));
    auto processor = std::make_shared<Recording>(until, cancel);
    auto consumer = EnsureKinesisConsumer(ctx, session, processor, "ambry", table_, stream_, 3, 2);
    EXPECT_TRUE(consumer.ok()) << consumer.error().Message();
    if (!consumer.ok()) return processor;
    // The processor's cancellation is how the scan normally ends here, so Run must not report it
    // as an error.
    EXPECT_FALSE((*consumer)->Run(ctx));
    EXPECT_FALSE((*consumer)->Stop());
    return processor;
  };

  auto first = cycle(want.size());
  EXPECT_EQ(first->bodies, want);
  EXPECT_EQ(first->arrivals, want.size());
  EXPECT_EQ(first->clients.size(), 1u);
  ASSERT_EQ(requests("CreateTable"), 1u);
  for (const auto& r : fake_.Requests()) {
    if (r.Operation() != "CreateTable") continue;
    // Compared as exact text, field order included. The capacities 3 and 2 are the ones passed in
    // cycle, which shows that read and write are not swapped.
    EXPECT_EQ(r.body, R"({"TableName":")" + table_ +
                          R"(","AttributeDefinitions":[{"AttributeName":"namespace","AttributeType":"S"},)"
                          R"({"AttributeName":"shard_id","AttributeType":"S"}],"KeySchema":[{"AttributeName":)"
                          R"("namespace","KeyType":"HASH"},{"AttributeName":"shard_id","KeyType":"RANGE"}],)"
                          R"("ProvisionedThroughput":{"ReadCapacityUnits":3,"WriteCapacityUnits":2}})");
  }
  // Stop wrote one item per shard.
  auto items = lib::aws::DynamoDBClient(session).Scan(lib::Context(), table_);
  ASSERT_TRUE(items.ok()) << items.error().Message();
  ASSERT_EQ(items->Items.size(), 3u);
  for (const auto& item : items->Items) {
    // The store's namespace joins the application name and the stream name, so consumers with
    // other names can share the table.
    EXPECT_EQ(lib::aws::StringAttributeOf(item, "namespace"), "ambry-" + stream_);
  }

  // Forgets the first cycle's requests, so that the later count of zero creations speaks for the
  // second cycle alone.
  fake_.ClearRequests();
  std::multiset<std::string> more;
  for (const auto& s : shards) {
    put(s, s.id + "#new");
    more.insert(s.id + "#new");
  }
  auto second = cycle(more.size());
  // Had a checkpoint been lost, some of the nine old records would have come again beside the
  // three new ones.
  EXPECT_EQ(second->bodies, more);
  EXPECT_EQ(requests("CreateTable"), 0u);
}

// The table refuses one shard's checkpoint: that shard's scan fails, the
// others are cancelled, and the scan reports the failing shard.
TEST_F(KinesisConsumerTest, RefusedCheckpointOfOneShardEndsTheScan) {
  auto shards = createStream(3);
  put(shards[0], "r0");
  auto session = realSession();
  auto [ctx, cancel] = lib::WithDeadline(lib::Context(), lib::Context::Clock::now() + std::chrono::seconds(30));
  // A limit of 100 is never reached with one record, so the processor cannot be the one that ends
  // this scan.
  auto processor = std::make_shared<Recording>(100, cancel);
  auto consumer = EnsureKinesisConsumer(ctx, session, processor, "ambry", table_, stream_, 1, 1);
  ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
  // The shard's key as it appears in the request's JSON; it lets the handler pick out one shard's
  // checkpoint read.
  const std::string key = R"("shard_id":{"S":")" + shards[1].id + R"("})";
  // Installed after the set-up, so the refusal meets the running scan and not the creation of the
  // consumer.
  fake_.SetHandler([key, route = route_](const FakeRequest& r) {
    if (r.Operation() == "GetItem" && r.body.find(key) != std::string::npos) {
      return FakeResponse::JSONError(400, "AccessDeniedException", "not this shard");
    }
    return route(r);
  });
  lib::Error err = (*consumer)->Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("shard " + shards[1].id + " error: AccessDeniedException: not this shard"))
      << err.Message();
  // The other shards were stopped from inside the scan; the caller's own context is neither
  // cancelled nor past its deadline.
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE((*consumer)->Stop());
}

// Calls processRecord directly, without Run, so the results come from the processor's answer alone
// and not from any shard reading.
TEST_F(KinesisConsumerTest, ProcessRecordGoesOnAndCheckpointsUnlessLeft) {
  createStream(1);
  auto session = realSession();
  auto [ctx, cancel] = lib::WithCancel(lib::Context());
  auto processor = std::make_shared<Recording>(100, cancel);
  auto consumer = EnsureKinesisConsumer(ctx, session, processor, "ambry", table_, stream_, 1, 1);
  ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
  // The bodies are JSON, bytes that are neither JSON nor valid UTF-8, and an empty one: the
  // consumer passes them on without looking inside.
  for (std::string body : {std::string("{\"TenantID\":\"t1\"}"), std::string("not json \xff", 10), std::string()}) {
    lib::streamconsumer::Record r;
    r.Data = body;
    auto res = (*consumer)->processRecord(r);
    EXPECT_TRUE(res.cont);
    EXPECT_TRUE(res.checkpoint);
  }
  EXPECT_EQ(processor->bodies.count(std::string("not json \xff", 10)), 1u);
  // A record the processor leaves stops the shard without a checkpoint.
  lib::streamconsumer::Record left;
  left.Data = Recording::kLeave;
  auto res = (*consumer)->processRecord(left);
  EXPECT_FALSE(res.cont);
  EXPECT_FALSE(res.checkpoint);
  // The records built here carry no arrival time, and its absence must reach the processor as an
  // empty optional rather than as some default time.
  EXPECT_EQ(processor->arrivals, 0u);
  EXPECT_FALSE((*consumer)->Stop());
}

TEST_F(KinesisConsumerTest, ExistingTableIsLeftAlone) {
  auto tables = NewDynamoDB(realSession());
  lib::aws::CreateTableInput in{
      table_, {{"namespace", "S"}, {"shard_id", "S"}}, {{"namespace", "HASH"}, {"shard_id", "RANGE"}}, 7, 9};
  ASSERT_FALSE(tables->CreateTable(lib::Context(), in));
  // Waits until the table is ready before the requests are cleared, so that the polling does not
  // count towards the single request expected below.
  ASSERT_FALSE(tables->WaitUntilTableExists(lib::Context(), table_, {std::chrono::milliseconds(20), 250}));
  fake_.ClearRequests();
  EXPECT_FALSE(ensureTable(lib::Context(), *tables, table_, 1, 1));
  EXPECT_EQ(requests("DescribeTable"), 1u);
  // The total is checked too: a single request of any kind means that the table was neither
  // created nor updated to the capacities passed.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

// Both describe the missing table before either creates it: the loser's
// "ResourceInUseException" counts as success and it waits like the winner.
TEST_F(KinesisConsumerTest, ConcurrentCreationBothSucceed) {
  auto tables = NewDynamoDB(realSession());
  std::mutex mu;
  std::condition_variable cv;
  int described = 0;
  fake_.SetHandler([&, route = route_](const FakeRequest& r) {
    // The answer is fetched before the thread is held, so both callers carry a "not found" from a
    // time when neither could have created the table.
    FakeResponse answer = route(r);
    if (r.Operation() == "DescribeTable") {
      std::unique_lock l(mu);
      // The first caller raises the count to 1 and waits; the second raises it to 2, skips the
      // wait and wakes the first. Later descriptions, such as those of the table wait, find 2 and
      // pass. The 10 s limit keeps the test from hanging if a second caller never comes.
      if (described < 2 && ++described < 2) cv.wait_for(l, std::chrono::seconds(10), [&] { return described >= 2; });
      cv.notify_all();
    }
    return answer;
  });
  // Each thread writes its own slot and the slots are read after the joins, so no lock is needed.
  lib::Error errs[2];
  std::thread a([&] { errs[0] = ensureTable(lib::Context(), *tables, table_, 1, 1); });
  std::thread b([&] { errs[1] = ensureTable(lib::Context(), *tables, table_, 1, 1); });
  a.join();
  b.join();
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_EQ(requests("CreateTable"), 2u);
  auto d = tables->DescribeTable(lib::Context(), table_);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->TableStatus, "ACTIVE");
  // The handler refers to locals of this test, which are gone before the fixture's destructor
  // runs, so it has to be replaced here.
  fake_.SetHandler(route_);
}

// Which failures of the two checks are retried, how often, and the pauses.
TEST_F(KinesisConsumerTest, RetriedCodesAndPauses) {
  createStream(1);
  // The script says which operation fails with which code and how often; the rest is what must be
  // seen. For two stream failures followed by ten table failures, that is 3 stream descriptions
  // (the third succeeds), 10 table descriptions and 2 + 10 = 12 pauses. All cases end in failure
  // and none creates the table, so a later case still finds it missing.
  struct Case {
    std::string name;
    std::map<std::string, std::pair<std::string, int>> script;
    std::string wantCode;
    size_t describeStream, describeTable, createTable;
    int pauses;
  } cases[] = {
      {"ten stream limits take 5 s", {{"DescribeStream", {"LimitExceededException", 10}}}, "LimitExceededException",
       10, 0, 0, 10},
      {"missing stream is not retried", {{"DescribeStream", {"ResourceNotFoundException", 1}}},
       "ResourceNotFoundException", 1, 0, 0, 0},
      {"a table code on the stream is not retried", {{"DescribeStream", {"TableInUseException", 1}}},
       "TableInUseException", 1, 0, 0, 0},
      {"stream code then table limit",
       {{"DescribeStream", {"KMSThrottlingException", 2}}, {"DescribeTable", {"TableInUseException", 10}}},
       "TableInUseException", 3, 10, 0, 12},
      {"denied table: no creation", {{"DescribeTable", {"AccessDeniedException", 1}}}, "AccessDeniedException", 1, 1,
       0, 0},
      {"a stream code on the table is not retried", {{"DescribeTable", {"ResourceInUseException", 1}}},
       "ResourceInUseException", 1, 1, 0, 0},
      {"creation refused, retried", {{"CreateTable", {"LimitExceededException", 10}}}, "LimitExceededException", 1,
       10, 10, 10},
  };
  auto session = fakeSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRequests();
    // The clock's list of pauses grows over all cases, so each case looks only at what was added
    // after this point.
    const size_t sleepsBefore = clock_->Sleeps().size();
    const auto start = clock_->Now();
    refuse(c.script);
    auto consumer = EnsureKinesisConsumer(lib::Context(), session, nullptr, "ambry", table_, stream_, 1, 1);
    ASSERT_FALSE(consumer.ok());
    EXPECT_EQ(lib::aws::ErrorCode(consumer.error()), c.wantCode) << consumer.error().Message();
    EXPECT_EQ(requests("DescribeStream"), c.describeStream);
    EXPECT_EQ(requests("DescribeTable"), c.describeTable);
    EXPECT_EQ(requests("CreateTable"), c.createTable);
    auto sleeps = clock_->Sleeps();
    EXPECT_EQ(sleeps.size() - sleepsBefore, static_cast<size_t>(c.pauses));
    for (size_t i = sleepsBefore; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], kEnsurePause);
    // No time passes on the fake clock besides these pauses: 12 of them make 6 s.
    EXPECT_EQ(clock_->Now() - start, c.pauses * kEnsurePause);
  }
}

}  // namespace
}  // namespace ambry::awsx
