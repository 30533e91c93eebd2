/*
 * Runs whole scans against the fixture's stream and checks the records handed over, the
 * checkpoints, the logs and the requests that fake_ has recorded. A scan goes on until its context
 * ends or a shard ends, so most tests cancel from the callback or from a second thread once they
 * have seen what they expect. The callback and the checkpoint, counter and gauge are called from
 * several tasks, which is why the helpers lock. Handlers set on fake_ replace single answers and
 * pass the other requests on. The last tests cover the pause between polls, with a clock moved by
 * hand.
 */
#include "lib/streamconsumer/consumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/aws/service_error.h"
#include "lib/streamconsumer/kinesis_client.h"
#include "lib/streamconsumer/stream_support_test.h"
#include "testing/log_capture.h"

namespace lib::streamconsumer {
namespace {

using ambry::testing::FakeRequest;
using ambry::testing::FakeResponse;

// Checkpoints in memory; Get of failShard and every Set after setsBeforeFailure fail.
class MemoryCheckpoint final : public Checkpoint {
 public:
  // An unknown shard gives an empty string and no error, which makes the scan start at the oldest
  // record.
  Result<std::string> Get(const Context&, const std::string& stream, const std::string& shard) override {
    std::lock_guard l(mu_);
    if (shard == failShard) return errors::New("table unreachable");
    auto it = seqs_.find(stream + "/" + shard);
    return it == seqs_.end() ? std::string() : it->second;
  }
  // With the default of -1 no Set is refused. With 2, the first two are stored and the third
  // fails, because sets_ has reached 2; a refused Set changes nothing.
  Error Set(const std::string& stream, const std::string& shard, const std::string& seq) override {
    std::lock_guard l(mu_);
    if (setsBeforeFailure >= 0 && sets_ >= setsBeforeFailure) return errors::New("set refused");
    ++sets_;
    seqs_[stream + "/" + shard] = seq;
    return {};
  }
  // Returns a copy, so that a test can look through it without holding the lock.
  std::map<std::string, std::string> all() const {
    std::lock_guard l(mu_);
    return seqs_;
  }

  std::string failShard;       // set before the scan
  int setsBeforeFailure = -1;  // set before the scan

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> seqs_;  // guarded by mu_
  int sets_ = 0;                             // guarded by mu_
};

// Serves as counter and gauge at once. Gauge values are kept as a history, not just the latest, so
// a test can still check the first one after later polls have added more.
class Recorder final : public Counter, public Gauge {
 public:
  void Add(const std::string& name, int64_t delta) override {
    std::lock_guard l(mu_);
    counts[name] += delta;
  }
  void Set(const std::string& name, int64_t value) override {
    std::lock_guard l(mu_);
    gauges[name].push_back(value);
  }
  std::mutex mu_;
  std::map<std::string, int64_t> counts;               // guarded by mu_
  std::map<std::string, std::vector<int64_t>> gauges;  // guarded by mu_
};

// The records a scan hands over, per shard, in order.
class Collected {
 public:
  // The total so far, this record included.
  size_t add(const std::string& shard, const Record& r) {
    // One lock covers both the append and the count, so each total is returned to exactly one
    // caller. A test that cancels on "== 30" relies on this to fire once.
    std::lock_guard l(mu_);
    byShard_[shard].push_back(std::string(r.Data));
    return ++total_;
  }
  size_t total() {
    std::lock_guard l(mu_);
    return total_;
  }
  std::map<std::string, std::vector<std::string>> byShard() {
    std::lock_guard l(mu_);
    return byShard_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> byShard_;  // guarded by mu_
  size_t total_ = 0;                                         // guarded by mu_
};

// The shard of a record from its data ("<shard>#<n>"), as the tests put them.
std::string shardOf(const Record& r) { return r.Data.substr(0, r.Data.find('#')); }

// Each call of newConsumer makes its own session and client, so two consumers in one test share
// only the stream and whatever is passed in through the options.
class ConsumerTest : public ::testing::Test, public testsupport::StreamTest {
 protected:
  std::shared_ptr<Consumer> newConsumer(std::vector<Option> options) {
    auto c = New(std::make_shared<lib::aws::KinesisClient>(NewSession()), stream_, std::move(options));
    // An ASSERT macro returns without a value and cannot be used in a function that returns one;
    // the exception fails the test instead.
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    return *c;
  }
  // Puts n records on each shard, "<shard id>#<i>".
  std::map<std::string, std::vector<std::string>> putEach(const std::vector<testsupport::Shard>& shards, int n,
                                                          int from = 0) {
    std::map<std::string, std::vector<std::string>> want;
    // Goes round the shards one index at a time. With n = 2 and from = 10 each shard gets "#10"
    // and "#11". The result has the same shape as Collected::byShard, so the two can be compared
    // directly.
    for (int i = from; i < from + n; ++i) {
      for (const auto& s : shards) {
        std::string data = s.id + "#" + std::to_string(i);
        put(s, data);
        want[s.id].push_back(data);
      }
    }
    return want;
  }
  // A scan's context, ended at the latest after 30 s so that a scan that
  // misses what it waits for fails instead of hanging.
  static std::pair<Context, CancelFunc> scanContext(const Context& parent = Context()) {
    // The parent is kept, so a log capture's context still applies. Scan reports no error when its
    // context has ended, so a timeout shows up in the checks on records and not in err.
    return WithDeadline(parent, Context::Clock::now() + std::chrono::seconds(30));
  }
  size_t requests(std::string_view op) const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.Operation() == op;
    return n;
  }
};

TEST(ConsumerNewTest, StreamNameAndOptions) {
  lib::runtime::Runtime rt;
  lib::aws::SessionOptions o;
  o.runtime = &rt;
  o.getenv = lib::aws::testsupport::EnvOf({{"AWS_ACCESS_KEY_ID", "k"}, {"AWS_SECRET_ACCESS_KEY", "s"}});
  o.region = "us-west-2";
  auto session = lib::aws::Session::New(o);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  auto svc = std::make_shared<lib::aws::KinesisClient>(*session);

  auto empty = New(svc, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "must provide stream name");

  int applied = 0;
  Option count = [&](Consumer&) {
    ++applied;
    return Error();
  };
  Option refuse = [](Consumer&) { return errors::New("bad option"); };
  // Options run in order and the first failure stops New: count runs, refuse fails, and the second
  // count is not reached, so applied stays at 1.
  auto failed = New(svc, "s", {count, refuse, count});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "bad option");
  EXPECT_EQ(applied, 1);
}

TEST_F(ConsumerTest, RecordsInShardOrderAndResumeAfterCheckpoints) {
  auto shards = createStream(3);
  auto want = putEach(shards, 10);
  auto store = std::make_shared<MemoryCheckpoint>();
  auto counts = std::make_shared<Recorder>();

  Collected got;
  auto [ctx, cancel] = scanContext();
  Error err = newConsumer({WithCheckpoint(store), WithCounter(counts)})->Scan(ctx, [&](const Record& r) {
    // Three shards with ten records each make 30. The cancel comes inside the callback for the
    // last one, yet that record is still counted and checkpointed, since Set takes no context.
    if (got.add(shardOf(r), r) == 30) cancel();
    return ScanResult{};
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got.byShard(), want);
  // Read without the lock, which is fine here because Scan has joined every scanner and reader by
  // now.
  EXPECT_EQ(counts->counts["records"], 30);
  // One page of description: one call. Each shard started at the oldest record.
  EXPECT_EQ(requests("DescribeStream"), 1u);
  for (const auto& r : fake_.Requests()) {
    if (r.Operation() == "GetShardIterator") {
      EXPECT_NE(r.body.find("\"TRIM_HORIZON\""), std::string::npos) << r.body;
    }
  }
  ASSERT_EQ(store->all().size(), 3u);

  // A second consumer starts after the checkpoints and sees only new records.
  fake_.ClearRequests();
  // Adds "#10" and "#11" to each of the three shards, six records in all, which is the total the
  // second callback waits for.
  auto more = putEach(shards, 2, 10);
  Collected again;
  auto [ctx2, cancel2] = scanContext();
  err = newConsumer({WithCheckpoint(store)})->Scan(ctx2, [&](const Record& r) {
    if (again.add(shardOf(r), r) == 6) cancel2();
    return ScanResult{};
  });
  EXPECT_FALSE(err) << err.Message();
  // An exact match: a record from the first scan that was delivered again would break it.
  EXPECT_EQ(again.byShard(), more);
  // The request log was cleared after the first scan, so every iterator request seen here belongs
  // to the second consumer and must start from a stored checkpoint.
  for (const auto& r : fake_.Requests()) {
    if (r.Operation() != "GetShardIterator") continue;
    EXPECT_NE(r.body.find("\"AFTER_SEQUENCE_NUMBER\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"StartingSequenceNumber\""), std::string::npos) << r.body;
  }
}

TEST_F(ConsumerTest, CallbackWithoutCheckpointLeavesStoreAndCounter) {
  auto shards = createStream(3);
  putEach(shards, 2);
  auto store = std::make_shared<MemoryCheckpoint>();
  auto counts = std::make_shared<Recorder>();
  Collected got;
  auto [ctx, cancel] = scanContext();
  Error err = newConsumer({WithCheckpoint(store), WithCounter(counts)})->Scan(ctx, [&](const Record& r) {
    if (got.add(shardOf(r), r) == 6) cancel();
    // The scan goes on, but the record is neither counted nor stored; a later consumer would be
    // given it again.
    return ScanResult{.cont = true, .checkpoint = false};
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(store->all().empty());
  // Looks the key up with count, because operator[] would create it. The counter must not have
  // been called at all, not even with 0.
  EXPECT_EQ(counts->counts.count("records"), 0u);
}

TEST_F(ConsumerTest, FailingCheckpointGetEndsEveryShard) {
  auto shards = createStream(3);
  auto store = std::make_shared<MemoryCheckpoint>();
  store->failShard = shards[1].id;
  ambry::testing::LogCapture logs;
  // Needs no deadline or cancel, as the failing shard itself ends the scan.
  Error err = newConsumer({WithCheckpoint(store)})->Scan(logs.context(), [](const Record&) { return ScanResult{}; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "shard " + shards[1].id + " error: table unreachable");
  EXPECT_EQ(logs.count("get checkpoint error"), 1u);
  // The others are cancelled; those already past their checkpoint report
  // the cancelled call, which comes second.
  auto warned = logs.withMessage("error while scanning the shard");
  ASSERT_GE(warned.size(), 1u);
  // The first warning must carry the real cause: the failing scanner logs before it cancels the
  // others, so their cancelled calls can only follow.
  EXPECT_EQ(logs.text(warned[0], "error"), "table unreachable");
}

// The scanner of a shard returns at once when Set fails while its reader
// still fills the shared queue; the scan ends with every task joined, so
// nothing reaches the service afterwards.
TEST_F(ConsumerTest, FailingSetEndsTheScanAndJoinsEveryReader) {
  auto shards = createStream(3);
  putEach(shards, 20);
  auto store = std::make_shared<MemoryCheckpoint>();
  // Refuses the very first Set, so whichever shard handles a record first ends the scan.
  store->setsBeforeFailure = 0;
  Error err = newConsumer({WithCheckpoint(store)})->Scan(Context(), [](const Record&) { return ScanResult{}; });
  ASSERT_TRUE(err);
  // Any of the three shards can be the first to fail, so only the start and the end of the message
  // are fixed.
  EXPECT_TRUE(err.Message().starts_with("shard shardId-")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" error: set refused")) << err.Message();
  // A call given up at the cancel can still reach the front's log a moment
  // later; a reader left running would go on calling.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken after the settling time; the number must then stay the same for another 300 ms.
  const size_t after = fake_.Requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.Requests().size(), after);
}

TEST_F(ConsumerTest, OutsideCancelStillHandsOverQueuedRecords) {
  auto shards = createStream(3);
  // All 20 records go to one shard, so a single reader has to queue them.
  auto want = putEach({shards[0]}, 20);
  ambry::testing::LogCapture logs;
  auto [ctx, cancel] = scanContext(logs.context());
  // Holds the callback at its first record until the cancel has happened, so the rest are still in
  // the queue when the context ends.
  std::atomic<bool> released{false};
  Collected got;
  std::thread canceller([&, cancel = cancel] {
    // Once the reader has queued all 20 records, cancel, then let the callback go on.
    for (int i = 0; i < 2000; ++i) {
      bool queued = false;
      for (const auto& e : logs.withMessage("read records")) {
        // Waits for one read that brought all 20 records. The loop gives up after 2000 rounds of
        // 10 ms, about 20 s, which is inside the scan's 30 s limit.
        queued |= logs.raw(e, "client_num_records") == "20";
      }
      if (queued) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
    // Set only after cancel, so every record is handed over under a context that has already
    // ended.
    released = true;
  });
  Error err = newConsumer({})->Scan(ctx, [&](const Record& r) {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got.add(shardOf(r), r);
    return ScanResult{};
  });
  canceller.join();
  EXPECT_FALSE(err) << err.Message();
  // The scanner drains the queue after the cancel; a loop that stopped at the context's end would
  // lose records here.
  EXPECT_EQ(got.byShard(), want);
}

TEST_F(ConsumerTest, EmptyAnswerSetsTheGaugeAndMovesOn) {
  auto shards = createStream(1);
  auto gauge = std::make_shared<Recorder>();
  auto next = Forward();
  auto answered = std::make_shared<std::atomic<int>>(0);
  fake_.SetHandler([next, answered](const FakeRequest& r) {
    // The counter moves only for GetRecords, because the operation is tested first. It therefore
    // counts polls, and only the first gets the scripted empty answer.
    if (r.Operation() == "GetRecords" && (*answered)++ == 0) {
      return FakeResponse::JSON(R"({"Records":[],"NextShardIterator":"scripted-next","MillisBehindLatest":1234})");
    }
    return next(r);
  });
  auto [ctx, cancel] = scanContext();
  std::thread canceller([&, cancel = cancel] {
    // Waits for the third poll, since by then the second, whose iterator is checked below, has
    // been made. Gives up after about 10 s.
    for (int i = 0; i < 2000 && *answered < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  Error err = newConsumer({WithGauge(gauge)})->Scan(ctx, [](const Record&) { return ScanResult{}; });
  canceller.join();
  EXPECT_FALSE(err) << err.Message();
  std::vector<std::string> iterators;
  for (const auto& r : fake_.Requests()) {
    if (r.Operation() == "GetRecords")
      iterators.push_back(std::string(lib::json::Parse(r.body)->Find("ShardIterator")->as_string()));
  }
  ASSERT_GE(iterators.size(), 2u);
  // The second poll must use the iterator from the empty answer, which shows that an answer
  // without records still moves the reader on.
  EXPECT_EQ(iterators[1], "scripted-next");
  std::lock_guard l(gauge->mu_);
  ASSERT_FALSE(gauge->gauges["lastRecordAge"].empty());
  // The first value is the MillisBehindLatest of the scripted answer; later polls may have added
  // others behind it.
  EXPECT_EQ(gauge->gauges["lastRecordAge"][0], 1234);
}

TEST_F(ConsumerTest, FailedPollGetsANewIteratorFromTheLastRecord) {
  auto shards = createStream(1);
  putEach(shards, 3);
  ambry::testing::LogCapture logs;
  Collected got;
  // The second poll fails once after the first three records were handed over.
  auto next = Forward();
  auto polls = std::make_shared<std::atomic<int>>(0);
  fake_.SetHandler([next, polls](const FakeRequest& r) {
    // Counts before comparing, so the value 2 is the second poll; all others are passed on.
    if (r.Operation() == "GetRecords" && ++*polls == 2) {
      return FakeResponse::JSONError(400, "ExpiredIteratorException", "iterator expired");
    }
    return next(r);
  });
  auto [ctx, cancel] = scanContext(logs.context());
  Error err = newConsumer({})->Scan(ctx, [&](const Record& r) {
    const size_t n = got.add(shardOf(r), r);
    // The new records "#3" and "#4" are put only after the third has arrived, so they have to be
    // read through a later poll. The fifth record then ends the scan.
    if (n == 3) putEach(shards, 2, 3);
    if (n == 5) cancel();
    return ScanResult{};
  });
  // A failed poll does not fail the shard: the reader logs it and fetches another iterator.
  EXPECT_FALSE(err) << err.Message();
  // An iterator renewed from the oldest record would deliver "#0" to "#2" twice and break this
  // match.
  EXPECT_EQ(got.byShard()[shards[0].id],
            (std::vector<std::string>{shards[0].id + "#0", shards[0].id + "#1", shards[0].id + "#2",
                                      shards[0].id + "#3", shards[0].id + "#4"}));
  EXPECT_GE(logs.count("get records error"), 1u);
  // The renewed iterator starts after the last record handed over.
  bool renewed = false;
  // No checkpoint store is given, so the first iterator starts at the oldest record; one that
  // starts after a sequence number can only come from the renewal.
  for (const auto& r : fake_.Requests()) renewed |= r.body.find("\"AFTER_SEQUENCE_NUMBER\"") != std::string::npos;
  EXPECT_TRUE(renewed);
}

// Shards past the first page of the stream's description are read too.
TEST_F(ConsumerTest, ShardsOnLaterDescriptionPagesAreRead) {
  auto shards = createStream(5);
  // The only record is on the last of the five shards, so the scan has to get through every page
  // to find it.
  put(shards[4], shards[4].id + "#0");
  fake_.SetHandler(PagedDescriptions());
  Collected got;
  auto [ctx, cancel] = scanContext();
  Error err = newConsumer({})->Scan(ctx, [&](const Record& r) {
    got.add(shardOf(r), r);
    cancel();
    return ScanResult{};
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got.byShard()[shards[4].id], std::vector<std::string>{shards[4].id + "#0"});
  std::vector<std::string> starts;
  for (const auto& r : fake_.Requests()) {
    if (r.Operation() != "DescribeStream") continue;
    auto body = lib::json::Parse(r.body);
    const auto* s = body->Find("ExclusiveStartShardId");
    // A request without the start field is noted as an empty string, which marks the first page.
    starts.push_back(s ? std::string(s->as_string()) : "");
  }
  // Two shards to a page: the first holds shards 0 and 1, the second 2 and 3, the third 4. Each
  // request names the last shard of the page before.
  EXPECT_EQ(starts, (std::vector<std::string>{"", shards[1].id, shards[3].id}));
  std::set<std::string> read;
  for (const auto& r : fake_.Requests()) {
    if (r.Operation() == "GetShardIterator")
      read.insert(std::string(lib::json::Parse(r.body)->Find("ShardId")->as_string()));
  }
  EXPECT_EQ(read.size(), 5u);

  // A failure on a later page fails the shard list.
  auto paged = PagedDescriptions();
  fake_.SetHandler([paged](const FakeRequest& r) {
    // Only requests for a later page carry the start field, so the first page still succeeds.
    if (r.Operation() == "DescribeStream" && r.body.find("ExclusiveStartShardId") != std::string::npos) {
      return FakeResponse::JSONError(400, "AccessDeniedException", "not allowed");
    }
    return paged(r);
  });
  ambry::testing::LogCapture logs;
  err = newConsumer({})->Scan(logs.context(), [](const Record&) { return ScanResult{}; });
  ASSERT_TRUE(err);
  // The message has no "shard ... error" prefix, because the list fails before any scanner is
  // started.
  EXPECT_TRUE(err.Message().starts_with("describe stream error: AccessDeniedException: not allowed")) << err.Message();
  EXPECT_EQ(logs.count("get shards error"), 1u);
}

TEST_F(ConsumerTest, MissingStreamNoShardsAndFirstIteratorFailures) {
  ambry::testing::LogCapture logs;
  // No stream has been created yet, so the description itself fails.
  Error err = newConsumer({})->Scan(logs.context(), [](const Record&) { return ScanResult{}; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("describe stream error: ResourceNotFoundException")) << err.Message();

  fake_.SetHandler([](const FakeRequest&) {
    return FakeResponse::JSON(R"({"StreamDescription":{"StreamName":"s","StreamStatus":"ACTIVE","Shards":[],)"
                              R"("HasMoreShards":false}})");
  });
  err = newConsumer({})->Scan(logs.context(), [](const Record&) { return ScanResult{}; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no shards available");
  auto noShards = logs.withMessage("no shards available");
  // Exactly one entry, although the log also covers the scan before: that one ended with the
  // failed description and did not get as far as this check.
  ASSERT_EQ(noShards.size(), 1u);
  EXPECT_EQ(logs.text(noShards[0], "error"), "no shards available");
  PassOn();

  auto shards = createStream(3);
  auto next = Forward();
  fake_.SetHandler([next, id = shards[2].id](const FakeRequest& r) {
    // Picks out the third shard by its id in the request body. The other two can be read, and end
    // only because the failing shard cancels the scan.
    if (r.Operation() == "GetShardIterator" && r.body.find(id) != std::string::npos) {
      return FakeResponse::JSONError(400, "InvalidArgumentException", "bad shard");
    }
    return next(r);
  });
  err = newConsumer({})->Scan(logs.context(), [](const Record&) { return ScanResult{}; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("shard " + shards[2].id +
                                        " error: get shard iterator error: InvalidArgumentException: bad shard"))
      << err.Message();
  EXPECT_GE(logs.count("get shard iterator error"), 1u);
  EXPECT_GE(logs.count("get records error"), 1u);
}

TEST(DelayTest, FromTheVariable) {
  // Unset and empty give the default of 2. Text that is not a whole number from start to end gives
  // 0, so "3s" is 0 and not 3. Numbers outside 32 bits are held at the nearest limit: 2147483648
  // becomes 2147483647.
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    int64_t want;
  } cases[] = {
      {"unset", std::nullopt, 2},
      {"empty", "", 2},
      {"zero", "0", 0},
      {"seconds", "7", 7},
      {"plus sign", "+3", 3},
      {"negative means no pause", "-5", -5},
      {"not a number", "x", 0},
      {"trailing text", "3s", 0},
      {"decimal point", "1.5", 0},
      {"sign alone", "-", 0},
      {"space", " 3", 0},
      {"largest", "2147483647", 2147483647},
      {"beyond 32 bits", "2147483648", 2147483647},
      {"far beyond", "99999999999999999999999", 2147483647},
      {"below 32 bits", "-2147483649", -2147483648LL},
  };
  for (const auto& c : cases) EXPECT_EQ(delayOf(c.value), c.want) << c.name;
}

TEST_F(ConsumerTest, DelayIsReadOnceWhenTheClientIsMade) {
  setenv("DELAY_PERIOD_SECONDS", "7", 1);
  auto client = NewKinesisClient(NewSession());
  setenv("DELAY_PERIOD_SECONDS", "9", 1);
  // The variable says 9 by now, but the client keeps the 7 it read when it was made.
  EXPECT_EQ(client->Delay(), 7);
  EXPECT_EQ(client->WithDelay(1).Delay(), 1);
}

// Unset, every poll waits 2 s first, the first one too; the scan's end does
// not cut a pause short.
TEST_F(ConsumerTest, TwoSecondPauseBeforeEveryPoll) {
  auto shards = createStream(1);
  // Must come before newConsumer, because New reads the delay while it builds the record client.
  unsetenv("DELAY_PERIOD_SECONDS");
  clock_->SetAutoAdvance(false);
  auto consumer = newConsumer({});
  auto [ctx, cancel] = scanContext();
  // Scan blocks until the stream's reading ends, so it runs on its own thread while the test moves
  // the clock.
  std::thread scan([&, ctx = ctx] {
    Error err = consumer->Scan(ctx, [](const Record&) { return ScanResult{}; });
    EXPECT_FALSE(err) << err.Message();
  });
  // A sleeper means the reader is in its first pause: the iterator has been fetched, but no poll
  // has been sent.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(requests("GetShardIterator"), 1u);
  EXPECT_EQ(requests("GetRecords"), 0u);
  // Stops 1 ms short of the 2 s pause, so the reader must still be asleep; the next millisecond
  // releases it.
  clock_->Advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(requests("GetRecords"), 0u);
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // the second pause
  // The second pause begins only after the first poll is done, so the count is settled when it is
  // read.
  EXPECT_EQ(requests("GetRecords"), 1u);
  cancel();
  // Real time, not the test clock: gives the cancel a chance to wake the reader, which must stay
  // asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock_->Sleepers(), 1u);
  clock_->Advance(std::chrono::seconds(2));
  scan.join();
  // The pause runs to its end after the cancel, and one more poll is sent before the reader stops.
  EXPECT_EQ(requests("GetRecords"), 2u);
  for (auto d : clock_->Sleeps()) EXPECT_EQ(d, std::chrono::seconds(2));
}

}  // namespace
}  // namespace lib::streamconsumer
