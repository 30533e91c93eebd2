#include "ambry/tenant_events/event_processor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/catalog/tenants.h"
#include "ambry/cfg/config.h"
#include "ambry/metrics/metrics.h"
#include "lib/base64/base64.h"
#include "lib/observability/metrics/registry.h"
#include "lib/streamconsumer/stream_support_test.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::LogCapture;

// The histogram's observations under these labels.
uint64_t observed(std::string_view operation, std::string_view status) {
  // The histogram is a process-wide object, so it is registered once, with a registry that lives
  // as long as the process. Counts therefore carry over from one test to the next, and callers
  // compare against a value read beforehand.
  static std::once_flag once;
  static lib::observability::metrics::Registry registry;
  std::call_once(once, [] { metrics::Register("ambry", "cohosted_postgres", registry); });
  std::vector<lib::observability::metrics::Bucket> buckets;
  double sum = 0;
  uint64_t count = 0;
  metrics::ProcessingQueueItemDurations->WithLabelValues({operation, status}).Snapshot(buckets, sum, count);
  return count;
}

// A real tenant database to delete, the stream stand-in for the
// acknowledgements and the table stand-in for checkpoints, behind one
// recording front.
class EventProcessorTest : public testing::TenantFixture, public lib::streamconsumer::testsupport::StreamTest {
 protected:
  EventProcessorTest() : table_(UniqueName("checkpoints-")) {
    route_ = [streams = Forward(), tables = testing::ForwardTo(testing::StandInURL("DYNAMODB"))](const FakeRequest& r) {
      return r.Header("X-Amz-Target").starts_with("DynamoDB_") ? tables(r) : streams(r);
    };
    fake_.SetHandler(route_);
    // The configuration is global. The old value is kept here and put back by the destructor, so
    // that the names set below do not reach later tests.
    saved_events_ = cfg::FenwyEvents;
    cfg::FenwyEvents.StreamName = stream_;
    cfg::FenwyEvents.ConsumerApp = "ambry";
    cfg::FenwyEvents.CheckpointTableName = table_;
    cfg::FenwyEvents.CheckpointReadCapacity = 1;
    cfg::FenwyEvents.CheckpointWriteCapacity = 1;
  }
  ~EventProcessorTest() override {
    fake_.SetHandler(route_);
    cfg::FenwyEvents = saved_events_;
  }

  // Retries start from 1 ms on a real runtime, so a test that provokes refused requests is not
  // held up by long back-off.
  std::shared_ptr<lib::aws::Session> realSession() {
    lib::aws::SessionOptions o = Options();
    o.runtime = &real_;
    o.base_delay = std::chrono::milliseconds(1);
    o.throttle_base_delay = std::chrono::milliseconds(1);
    return NewSession(o);
  }
  std::shared_ptr<lib::aws::KinesisClient> kinesis() {
    return std::make_shared<lib::aws::KinesisClient>(realSession());
  }
  // The acknowledgements put through the front: partition key and data.
  std::vector<std::pair<std::string, std::string>> acks() const {
    // Works on the requests recorded since the last ClearRequests, in their recorded order. Data
    // travels as Base64 inside the JSON body, so it is decoded before tests compare it.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : fake_.Requests()) {
      if (r.Operation() != "PutRecord") continue;
      auto body = lib::json::Parse(r.body);
      EXPECT_EQ(body->Find("StreamName")->as_string(), stream_);
      out.emplace_back(std::string(body->Find("PartitionKey")->as_string()),
                       *lib::base64::DecodeBase64(body->Find("Data")->as_string()));
    }
    return out;
  }
  // Process called directly bypasses StartFenwyEventProcessor, so the component name that the log
  // checks look for is attached here.
  lib::Context processorContext(const lib::Context& parent = lib::Context()) {
    return lib::observability::logging::NewComponentContext(log_.context(ctx(parent)), "fenwyevents");
  }

  // Unique to each fixture, so one test never finds the checkpoints of another.
  std::string table_;
  cfg::FenwyEventsConfig saved_events_;
  testing::CloudFake::Handler route_;
  lib::runtime::Runtime real_;
  LogCapture log_;
};

// Follows one record through the real DeleteTenant: the database goes, and the acknowledgement
// carries the action tenant_delete_done instead of the tenant_delete received, with the service
// name as partition key.
TEST_F(EventProcessorTest, DeletesARealTenantAndAcknowledges) {
  createStream(1);
  const std::string t = createdTenant("ev");
  ASSERT_TRUE(databaseExists(t));
  FenwyEventProcessor p(processorContext(), DeleteTenant);
  const uint64_t before = observed("deleteTenant", "success");
  fake_.ClearRequests();
  ASSERT_TRUE(p.Process(R"({"TenantID":")" + t + R"(","Action":"tenant_delete","RequestID":"r1"})",
                        std::chrono::system_clock::now(), kinesis()));
  stopRuntime();
  EXPECT_FALSE(databaseExists(t));
  EXPECT_EQ(acks(), (std::vector<std::pair<std::string, std::string>>{
                        {"ambry", R"({"action":"tenant_delete_done","serviceID":"ambry","status":"success","tenantID":")" +
                                      t + R"(","version":1,"requestID":"r1"})"}}));
  auto done = log_.withMessage("Record processed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(LogCapture::text(done[0], "operation"), "deleteTenant");
  EXPECT_EQ(LogCapture::text(done[0], "status"), "success");
  EXPECT_EQ(LogCapture::text(done[0], "requestId"), "r1");
  EXPECT_EQ(LogCapture::text(done[0], "component"), "fenwyevents");
  // The message has no Time field, so the duration is 0 even though an arrival time was passed to
  // Process.
  EXPECT_EQ(LogCapture::raw(done[0], "totalDurationFromRecordTime"), "0");
  EXPECT_EQ(observed("deleteTenant", "success"), before + 1);
  EXPECT_EQ(log_.count("Post a tenant ACK message"), 1u);
}

// Own acknowledgements, unknown actions and null bodies are observed but not
// acted on; an invalid record is skipped.
TEST_F(EventProcessorTest, ObservedNotActedOn) {
  createStream(1);
  int calls = 0;
  FenwyEventProcessor p(processorContext(), [&](const lib::Context&, std::string_view) {
    ++calls;
    return lib::Error();
  });
  // The label is the operation under which the histogram counts the record. The processor's own
  // acknowledgement shares "deleteTenant" with the request, an unknown action keeps its own name,
  // and a null body has an empty one.
  struct Case {
    std::string body, label;
  } cases[] = {
      {R"({"action":"tenant_delete_done","serviceID":"ambry","status":"success","tenantID":"t","version":1,"requestID":"r"})",
       "deleteTenant"},
      {R"({"Action":"tenant_create","TenantID":"t"})", "tenant_create"},
      {"null", ""},
  };
  fake_.ClearRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const uint64_t before = observed(c.label, "success");
    EXPECT_TRUE(p.Process(c.body, std::nullopt, kinesis()));
    EXPECT_EQ(observed(c.label, "success"), before + 1);
  }
  EXPECT_EQ(log_.count("Record processed"), 3u);
  // Process still returns true for the broken record, which lets the consumer move past it. It is
  // logged as invalid and not as processed, so that count stays at 3.
  EXPECT_TRUE(p.Process("{not json", std::nullopt, kinesis()));
  EXPECT_EQ(log_.count("Invalid message for process"), 1u);
  EXPECT_EQ(log_.count("Record processed"), 3u);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(acks().empty());
}

// A failed deletion still counts as handled: Process returns true, the record is not left for
// another consumer, and the sender learns of the failure from the "fail" status.
TEST_F(EventProcessorTest, FailedDeletionAcknowledgedFail) {
  createStream(1);
  FenwyEventProcessor p(processorContext(), [](const lib::Context&, std::string_view) {
    return lib::errors::New("database busy");
  });
  const std::string body = R"({"TenantID":"t9","Action":"tenant_delete","RequestID":"r9","Time":"2024-01-02T03:04:05Z"})";
  const uint64_t before = observed("deleteTenant", "error");
  fake_.ClearRequests();
  EXPECT_TRUE(p.Process(body, std::nullopt, kinesis()));
  ASSERT_EQ(acks().size(), 1u);
  EXPECT_NE(acks()[0].second.find(R"("status":"fail")"), std::string::npos);
  EXPECT_EQ(observed("deleteTenant", "error"), before + 1);
  auto failed = log_.withMessage("Process message with error returned");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::text(failed[0], "error"), "database busy");
  auto done = log_.withMessage("Record processed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(LogCapture::text(done[0], "status"), "error");
  // The time is logged as it was sent. Since it lies in the past, the duration checked next cannot
  // be 0, unlike that of a record without a Time.
  EXPECT_EQ(LogCapture::text(done[0], "recordTime"), "2024-01-02T03:04:05Z");
  EXPECT_NE(LogCapture::raw(done[0], "totalDurationFromRecordTime"), "0");

  // The acknowledgement fails too: both texts, joined.
  fake_.SetHandler([](const FakeRequest&) { return FakeResponse::JSONError(400, "AccessDeniedException", "no put"); });
  EXPECT_TRUE(p.Process(body, std::nullopt, kinesis()));
  failed = log_.withMessage("Process message with error returned");
  // The log keeps the entry from the first call, so the second failure is at index 1.
  ASSERT_EQ(failed.size(), 2u);
  const std::string joined = LogCapture::text(failed[1], "error");
  EXPECT_TRUE(joined.starts_with("database busy, ")) << joined;
  EXPECT_NE(joined.find("no put"), std::string::npos) << joined;
  EXPECT_EQ(log_.count("Fail to post a tenant ACK message"), 1u);

  // No stream client.
  TenantMessage m;
  // A null client is reported as an error and not dereferenced.
  EXPECT_EQ(p.sendKinesisNotification(processorContext(), m, "success", nullptr).Message(),
            "no kinesis session provided");
}

// An exception thrown by the deletion does not leave Process, which would otherwise pass it on to
// the scanner calling it. The result is true, but the "Record processed" entry is not written.
TEST_F(EventProcessorTest, AnExceptionIsCaughtAndLogged) {
  FenwyEventProcessor p(processorContext(), [](const lib::Context&, std::string_view) -> lib::Error {
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(p.Process(R"({"TenantID":"t","Action":"tenant_delete"})", std::nullopt, kinesis()));
  auto caught = log_.withMessage("Handled panic for tenant creation/deletion");
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(LogCapture::text(caught[0], "error"), "boom");
  EXPECT_EQ(log_.count("Record processed"), 0u);

  // A thrown lib::Error keeps its own text; a thrown int such as 42 has no text to take, so a
  // fixed message stands for it.
  EXPECT_EQ(panicError(std::make_exception_ptr(lib::errors::New("as is"))).Message(), "as is");
  EXPECT_EQ(panicError(std::make_exception_ptr(42)).Message(), "unknown panic of a type that is not an exception");
}

// Once the processor's context has ended a record is left alone: not acted
// on, not acknowledged, not checkpointed; so is a deletion cut off by it.
TEST_F(EventProcessorTest, ShutdownLeavesRecordsForTheNextConsumer) {
  createStream(1);
  auto [pctx, cancel] = lib::WithCancel(processorContext());
  int calls = 0;
  // The operation cancels the very context the processor was built with and returns that context's
  // error, as a deletion interrupted by shutdown would. The processor is held by shared_ptr
  // because the consumer below takes it too.
  auto p = std::make_shared<FenwyEventProcessor>(pctx, [&](const lib::Context& c, std::string_view) {
    ++calls;
    cancel();  // the shutdown arrives while the deletion runs
    return c.Err();
  });
  fake_.ClearRequests();
  const std::string body = R"({"TenantID":"t","Action":"tenant_delete"})";
  EXPECT_FALSE(p->Process(body, std::nullopt, kinesis()));
  EXPECT_EQ(calls, 1);
  // Here the context has ended before the call, so the operation is not reached and the counter
  // stays at 1.
  EXPECT_FALSE(p->Process(body, std::nullopt, kinesis()));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(log_.count("Record processed"), 0u);

  // The consumer turns that into no checkpoint and the shard's end.
  auto consumer = awsx::EnsureKinesisConsumer(lib::Context(), realSession(), p, "ambry", table_, stream_, 1, 1);
  // The consumer gets a fresh context that has not been cancelled, so the refusal checked below
  // stems from the processor returning false and not from the consumer's own shutdown.
  ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
  lib::streamconsumer::Record r;
  r.Data = body;
  auto res = (*consumer)->processRecord(r);
  EXPECT_FALSE(res.cont);
  EXPECT_FALSE(res.checkpoint);
  EXPECT_FALSE((*consumer)->Stop());
}

// An empty stream name switches the feature off before a session is created or a request is sent.
TEST_F(EventProcessorTest, NothingStartsWithoutAStream) {
  cfg::FenwyEvents.StreamName = "";
  int sessions = 0;
  lib::WaitGroup wg;
  lib::runtime::Runtime rt;
  FenwyEventOptions o;
  o.new_session = [&](std::string_view) -> lib::Result<std::shared_ptr<lib::aws::Session>> {
    ++sessions;
    return realSession();
  };
  StartFenwyEventProcessor(processorContext(), wg, rt, o);
  // Read before the runtime stops: a started task would still be counted here, so 0 means none was
  // added.
  EXPECT_EQ(wg.Count(), 0);
  rt.Stop();
  EXPECT_EQ(sessions, 0);
  EXPECT_TRUE(fake_.Requests().empty());
}

// A record put on the stream is processed and acknowledged; cancelling the
// given context ends the task once the checkpoints are flushed.
TEST_F(EventProcessorTest, TaskRunsUntilCancelledAndFlushes) {
  auto shards = createStream(1);
  // Atomic because the task's thread increments it while the test's thread reads it.
  std::atomic<int> deleted{0};
  FenwyEventOptions o;
  o.new_session = [&](std::string_view) -> lib::Result<std::shared_ptr<lib::aws::Session>> { return realSession(); };
  o.delete_tenant = [&](const lib::Context&, std::string_view tenant) {
    if (tenant == "t1") ++deleted;
    return lib::Error();
  };
  // This context carries no component name. The last check of the test finds one on the entries,
  // so the task attaches it itself.
  auto [given, cancel] = lib::WithCancel(log_.context());
  lib::WaitGroup wg;
  lib::runtime::Runtime rt;
  StartFenwyEventProcessor(given, wg, rt, o);
  // The task is already counted when the start function returns, so a caller that waits at once
  // cannot miss it.
  EXPECT_EQ(wg.Count(), 1);
  put(shards[0], R"({"TenantID":"t1","Action":"tenant_delete","RequestID":"r1"})");
  // Waits up to 10 s, 1000 steps of 10 ms, for two processed records.
  for (int i = 0; i < 1000 && log_.count("Record processed") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The deletion and then its own acknowledgement, read back.
  EXPECT_EQ(deleted.load(), 1);
  // The second record is the acknowledgement. It is not deleted or acknowledged again, otherwise
  // the processor would keep feeding itself.
  EXPECT_EQ(log_.count("Record processed"), 2u);
  cancel();
  // The wait group lets go only once the task has flushed, before the
  // runtime stops.
  ASSERT_TRUE(wg.WaitFor(std::chrono::seconds(60)));
  // The flush wrote the shard's checkpoint.
  lib::aws::DynamoDBClient tables(realSession());
  auto page = tables.Scan(lib::Context(), table_);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  // The stream has one shard, hence one checkpoint item.
  EXPECT_EQ(page->Items.size(), 1u);
  rt.Stop();
  for (const auto& e : log_.withMessage("Record processed")) EXPECT_EQ(LogCapture::text(e, "component"), "fenwyevents");
}

// A failing set-up pauses 1 s, doubling to 60 s; cancelling ends the pause.
TEST_F(EventProcessorTest, FailedCyclesPause) {
  // No stream: every set-up fails.
  auto pauses = std::make_shared<lib::runtime::FakeClock>();
  // The fake clock moves on by itself, so the nine expected pauses, 243 s in all, take almost no
  // real time.
  pauses->SetAutoAdvance(true);
  lib::WaitGroup wg;
  lib::runtime::Runtime rt(pauses);
  auto [given, cancel] = lib::WithCancel(log_.context());
  FenwyEventOptions o;
  o.new_session = [&](std::string_view) -> lib::Result<std::shared_ptr<lib::aws::Session>> {
    lib::aws::SessionOptions so = Options();
    // Without retries each set-up fails at its first refusal and the next cycle's pause follows
    // quickly.
    so.max_retries = 0;
    return NewSession(so);
  };
  StartFenwyEventProcessor(given, wg, rt, o);
  for (int i = 0; i < 3000 && pauses->Sleeps().size() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel();
  rt.Stop();
  auto sleeps = pauses->Sleeps();
  ASSERT_GE(sleeps.size(), 9u);
  using std::chrono::seconds;
  // The pause doubles from 1 s; after 32 s the next would be 64 s, which the limit cuts to 60 s,
  // where it stays.
  const std::vector<std::chrono::nanoseconds> want = {seconds(1),  seconds(2),  seconds(4),  seconds(8), seconds(16),
                                                      seconds(32), seconds(60), seconds(60), seconds(60)};
  // Further cycles may run before the cancellation takes effect, so only the first nine pauses are
  // compared.
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(sleeps.begin(), sleeps.begin() + 9), want);
  EXPECT_GE(log_.count("Error ensuing kinesis consumer"), 9u);

  // On a clock that stands still, cancelling ends the pause at once.
  auto still = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt2(still);
  auto [given2, cancel2] = lib::WithCancel(log_.context());
  StartFenwyEventProcessor(given2, wg, rt2, o);
  // Makes sure the task is inside its pause before the cancellation; cancelling earlier would not
  // show that a pause can be cut short.
  ASSERT_TRUE(still->WaitForSleepers(1));
  cancel2();
  rt2.Stop();
  EXPECT_EQ(still->Sleepers(), 0u);
}

// A cycle that processed a record starts the next at once and resets the
// pause to its first length.
TEST_F(EventProcessorTest, PauseResetsAfterAProcessedRecord) {
  auto shards = createStream(1);
  put(shards[0], R"({"TenantID":"t1","Action":"tenant_delete"})");
  // Two set-ups fail; once a record has been handed out, reading fails, so
  // every later scan ends at once.
  auto refusals = std::make_shared<std::atomic<int>>(2);
  // The handler may be copied and is called from other threads, so its state is shared by pointer
  // and atomic.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  fake_.SetHandler([route = route_, refusals, delivered](const FakeRequest& r) {
    // Only DescribeStream requests use up a refusal, because the operation is tested first.
    // Starting at 2, the first two are refused; the third sees 0 and passes, and lower values
    // later pass as well.
    if (r.Operation() == "DescribeStream" && (*refusals)-- > 0) {
      return FakeResponse::JSONError(400, "AccessDeniedException", "not yet");
    }
    if (r.Operation() != "GetRecords" && r.Operation() != "GetShardIterator") return route(r);
    if (*delivered) return FakeResponse::JSONError(400, "AccessDeniedException", "reading refused");
    FakeResponse answer = route(r);
    // Only an answer that holds a record contains a Data key, so empty reads do not set the flag.
    // This answer itself is still delivered; the refusals begin with the next read.
    if (answer.body.find("\"Data\"") != std::string::npos) *delivered = true;
    return answer;
  });
  auto still = std::make_shared<lib::runtime::FakeClock>();
  lib::WaitGroup wg;
  lib::runtime::Runtime rt(still);
  auto [given, cancel] = lib::WithCancel(log_.context());
  FenwyEventOptions o;
  o.new_session = [&](std::string_view) -> lib::Result<std::shared_ptr<lib::aws::Session>> { return realSession(); };
  o.delete_tenant = [](const lib::Context&, std::string_view) { return lib::Error(); };
  StartFenwyEventProcessor(given, wg, rt, o);
  // The k-th pause asked for, waited for on the real clock.
  const auto pause = [&](size_t k) {
    // Waits up to 30 s. If the pause never comes, -1 ns is returned, so the comparison fails
    // instead of reading past the end of the list.
    for (int i = 0; i < 3000 && still->Sleeps().size() < k; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto sleeps = still->Sleeps();
    return sleeps.size() >= k ? sleeps[k - 1] : std::chrono::nanoseconds(-1);
  };
  EXPECT_EQ(pause(1), std::chrono::seconds(1));
  // Advancing only after the pause has been seen matters: the clock stands still otherwise, so
  // time added before the task sleeps would not shorten its pause.
  still->Advance(std::chrono::seconds(1));
  EXPECT_EQ(pause(2), std::chrono::seconds(2));
  // This starts the third cycle, whose set-up succeeds and which processes the record. The fourth
  // therefore starts without a pause, finds reading refused, and asks for the third recorded
  // pause.
  still->Advance(std::chrono::seconds(2));
  // Without the reset the third pause would be 4 s.
  EXPECT_EQ(pause(3), std::chrono::seconds(1));
  // The acknowledgement is not read back here, because reading is refused after the first
  // delivery.
  EXPECT_EQ(log_.count("Record processed"), 1u);
  EXPECT_GE(log_.count("Error processing kinesis stream"), 1u);
  cancel();
  rt.Stop();
}

// No fixture is used, so the test sets and restores the global configuration itself.
TEST(EventProcessorDeathTest, SessionFailureAtStartEndsTheProcess) {
  // The threadsafe style runs the statement in a freshly executed test process instead of a plain
  // fork, which matters where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const cfg::FenwyEventsConfig saved = cfg::FenwyEvents;
  cfg::FenwyEvents.StreamName = "events";
  FenwyEventOptions o;
  o.new_session = [](std::string_view) -> lib::Result<std::shared_ptr<lib::aws::Session>> {
    return lib::errors::New("no region");
  };
  lib::WaitGroup wg;
  lib::runtime::Runtime rt;
  // The exit with code 1 happens in the child process; the parent goes on to stop its runtime and
  // restore the configuration.
  EXPECT_EXIT(StartFenwyEventProcessor(lib::Context(), wg, rt, o), ::testing::ExitedWithCode(1), "");
  rt.Stop();
  cfg::FenwyEvents = saved;
}

}  // namespace
}  // namespace ambry
