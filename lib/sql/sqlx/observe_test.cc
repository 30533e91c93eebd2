/*
 * Checks the three outputs of an observation, log line, span and histogram sample, mostly by
 * running real commands through the fixture's db_ and reading back the last logged operation.
 * Tests of spans hold a TracerScope while the command runs and then read the spans from it. Where
 * a server is not needed, observeOperation is called directly with a step that returns a made-up
 * result. The histogram lives in the process-wide registry and its counts carry over between
 * tests, so tests that count samples use operation names of their own and call ensureHistogram
 * first.
 */
#include "lib/sql/sqlx/observe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/metrics/registry.h"
#include "lib/observability/metrics/vec.h"
#include "lib/sql/sqlx/sqlx_fixture_test.h"

namespace lib::sql::sqlx {
namespace {

using namespace std::chrono_literals;
using testing::FindTag;
using testing::Keys;
using testing::TracerScope;
namespace metrics = lib::observability::metrics;
namespace contextutils = lib::observability::contextutils;

// The process-wide histogram is registered once per test process.
void ensureHistogram() {
  // A second registration throws, so the tests that need the histogram share this flag and may run
  // in any order.
  static std::once_flag once;
  std::call_once(once, [] { MustRegisterMetrics("ambry"); });
}

// The count of the histogram series for (operation, status); 0 when absent.
uint64_t observations(std::string_view operation, std::string_view status) {
  auto families = metrics::DefaultRegistry().Gather();
  EXPECT_TRUE(families.ok());
  // EXPECT_TRUE records a failure but does not stop the function, so this return protects the
  // dereference below.
  if (!families) return 0;
  for (const auto& f : *families) {
    if (f.name != "ambry_db_duration_seconds") continue;
    for (const auto& m : f.metrics) {
      // The whole label set is compared, so a series with an extra or missing label does not
      // match.
      metrics::Labels want{{"operation", std::string(operation)}, {"status", std::string(status)}};
      if (m.labels == want) return m.count;
    }
  }
  return 0;
}

using ObserveTest = testing::SqlxTest;

// Ping reports neither row count, so those fields must be absent, not null. The request and tenant
// IDs put into the context must come out as span tags.
TEST_F(ObserveTest, PingLogsSuccessWithoutRowFields) {
  TracerScope tracer;
  const Context ctx = contextutils::WithTenantID(contextutils::WithRequestID(ctx_, "req-1"), "acme");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(db_->Ping(ctx));
  lib::json::Value op = LastOp();
  EXPECT_EQ(op.Find("level")->as_string(), "INFO");
  EXPECT_EQ(op.Find("status")->as_string(), "success");
  EXPECT_EQ(op.Find("operation")->as_string(), "ping");
  // Compared as parsed JSON, so the line break and spacing in the literal do not matter.
  EXPECT_EQ(*op.Find("command"), *lib::json::Parse(R"({"operation":"ping","query":"","sensitive":false,
                                                       "truncated":false})"));
  EXPECT_TRUE(op.Find("error")->is_null());
  // Find returns nullptr for an absent key, unlike "error" above, which is present with a null
  // value.
  EXPECT_EQ(op.Find("clientRowsScanned"), nullptr);
  EXPECT_EQ(op.Find("rowsAffected"), nullptr);
  EXPECT_EQ(op.Find("type"), nullptr);
  // durationMS is text with three decimals.
  const std::string& ms = op.Find("durationMS")->as_string();
  // The shortest possible value is "0.000", five characters, and the point is always fourth from
  // the end: in "12.345" it is at index 2 of 6.
  ASSERT_GE(ms.size(), 5u);
  EXPECT_EQ(ms[ms.size() - 4], '.') << ms;

  auto spans = tracer.Spans();
  ASSERT_EQ(spans.size(), 1u);
  // The first "ping" is the sqlx operation, the second the command's own operation name.
  EXPECT_EQ(spans[0].operation, "ping.ping");
  std::vector<std::string> keys;
  for (const auto& [k, v] : spans[0].tags) keys.push_back(k);
  // An exact list, so it also proves that a successful ping gets no "error" tag and no row count
  // tags.
  EXPECT_EQ(keys, (std::vector<std::string>{"span.kind", "component", "db.type", "http.request_id", "tenant",
                                            "db.command.operation"}));
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "span.kind")), "client");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "component")), "sqlx");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "db.type")), "postgres");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "http.request_id")), "req-1");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "tenant")), "acme");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "db.command.operation")), "ping");
}

// An Exec reports affected rows and a select scanned rows, and each line must carry only its own
// count.
TEST_F(ObserveTest, FieldOrderWithRowCounts) {
  MustExec("CREATE TABLE order_t (k int)");
  ASSERT_FALSE(db_->Exec(ctx_, NewCommand("insertTwo", "INSERT INTO order_t VALUES (1), (2)")));
  // The keys before "status" come from the logger; the observer's own fields start there, in the
  // order in which Finish passes them.
  EXPECT_EQ(Keys(LastOp()), (std::vector<std::string>{"level", "time", "location", "message", "service", "hostname",
                                                      "status", "durationMS", "operation", "command", "rowsAffected",
                                                      "error"}));
  EXPECT_EQ(LastOp().Find("rowsAffected")->AsInt64(), 2);
  auto col = db_->SelectColumn(ctx_, NewCommand("keys", "SELECT k::text FROM order_t ORDER BY k"));
  ASSERT_TRUE(col) << col.error().Message();
  EXPECT_EQ(*col, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(LastOp().Find("clientRowsScanned")->AsInt64(), 2);
  EXPECT_EQ(LastOp().Find("rowsAffected"), nullptr);
}

// The row is inserted beforehand, so the observed insert of the same key breaks the primary key
// and the server's error reaches both log and span.
TEST_F(ObserveTest, UniqueViolationLogsCodeNames) {
  TracerScope tracer;
  MustExec("CREATE TABLE uniq_t (k text PRIMARY KEY)");
  MustExec("INSERT INTO uniq_t VALUES ('a')");
  Error err = db_->Exec(ctx_, NewCommand("insertKey", "INSERT INTO uniq_t VALUES ($1)", "a"));
  ASSERT_TRUE(err);
  // The concrete type is still visible, which it would not be if the observer had wrapped the
  // error.
  ASSERT_NE(dynamic_cast<const pg::PgError*>(err.failure()), nullptr) << "returned unchanged";
  lib::json::Value op = LastOp();
  EXPECT_EQ(op.Find("status")->as_string(), "failure");
  EXPECT_EQ(op.Find("error")->as_string(), err.Message());
  EXPECT_EQ(op.Find("type")->as_string(), "lib::sql::pg::PgError");
  EXPECT_EQ(op.Find("code")->as_string(), "23505");
  EXPECT_EQ(op.Find("codeName")->as_string(), "unique_violation");
  EXPECT_EQ(op.Find("className")->as_string(), "integrity_constraint_violation");
  EXPECT_EQ(op.Find("op"), nullptr);
  auto keys = Keys(op);
  // Compares the tail only: the error details follow the common fields, with "type" directly after
  // "error".
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
            (std::vector<std::string>{"error", "type", "code", "codeName", "className"}));

  auto spans = tracer.Spans();
  // Only the Exec under test may leave a span; the two MustExec calls above must not show up here.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].operation, "exec.insertKey");
  EXPECT_EQ(std::get<bool>(*FindTag(spans[0], "error")), true);
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "db.pq.error.code")), "23505");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "db.pq.error.codeName")), "unique_violation");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "db.pq.error.className")), "integrity_constraint_violation");
  ASSERT_EQ(spans[0].logs.size(), 1u);
  EXPECT_EQ(spans[0].logs[0].fields[0].first, "db.error");
}

// The step makes the error itself, so no server call is involved. Finish looks at the outermost
// failure only, here the wrapper, so the code 23505 inside it must not be logged.
TEST_F(ObserveTest, WrappedServerErrorGetsNoDetails) {
  Error err = observeOperation(ctx_, "exec", nullptr, [](const Context&) {
    pg::PgErrorFields f;
    f.code = "23505";
    return StepResult{-1, -1, errors::Wrap(Error::Make<pg::PgError>(f), "context")};
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(LastOp().Find("code"), nullptr);
  EXPECT_EQ(LastOp().Find("type")->as_string(), "lib::errors::WrappedFailure");
}

// Dialling a closed port makes Exec fail with a NetError, whose parts must appear in the log line
// and in the span tags.
TEST_F(ObserveTest, RefusedConnectionLogsNetworkFields) {
  TracerScope tracer;
  pg::Settings s = Local();
  const std::string port = testing::ClosedPort();
  // Appended after the local settings; the "addr" checks below confirm that this port is the one
  // dialled.
  s.push_back({"port", port});
  DB refused(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(s)));
  Error err = refused.Exec(ctx_, NewCommand("probe", "SELECT 1"));
  ASSERT_TRUE(err);
  const auto* net = dynamic_cast<const pg::NetError*>(err.failure());
  ASSERT_NE(net, nullptr) << err.Message();
  lib::json::Value op = LastOp();
  EXPECT_EQ(op.Find("op")->as_string(), "dial");
  EXPECT_EQ(op.Find("net")->as_string(), "tcp");
  EXPECT_EQ(op.Find("addr")->as_string(), Server().host + ":" + port);
  ASSERT_NE(op.Find("source"), nullptr);
  // The source address may or may not be known when a dial is refused, so both forms are accepted:
  // null in the log for an empty one, the text otherwise.
  if (net->Source().empty()) {
    EXPECT_TRUE(op.Find("source")->is_null());
  } else {
    EXPECT_EQ(op.Find("source")->as_string(), net->Source());
  }
  auto spans = tracer.Spans();
  // The failed dial happens inside the observed Exec and adds no span of its own.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "net.error.op")), "dial");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "net.error.net")), "tcp");
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "net.error.addr")), Server().host + ":" + port);
  // Needs no branch, because the span tag carries the source even when it is empty.
  EXPECT_EQ(std::get<std::string>(*FindTag(spans[0], "net.error.source")), net->Source());
}

// Each call must add one sample to the series chosen by its operation and status: two successes
// bring the same series from 1 to 2, while a failing command starts another.
TEST_F(ObserveTest, HistogramObservedPerCallByOperationAndStatus) {
  ensureHistogram();
  const Command ok = NewCommand("histogramOk", "SELECT 1");
  ASSERT_FALSE(db_->Exec(ctx_, ok));
  EXPECT_EQ(observations("histogramOk", "success"), 1u);
  ASSERT_FALSE(db_->Exec(ctx_, ok));
  EXPECT_EQ(observations("histogramOk", "success"), 2u);
  ASSERT_TRUE(db_->Exec(ctx_, NewCommand("histogramBad", "SELECT nope")));
  EXPECT_EQ(observations("histogramBad", "failure"), 1u);

  // Cancellation is "canceled"; an expired deadline is "failure".
  auto [cctx, cancel] = WithCancel(ctx_);
  // The init-capture copies cancel, since a structured binding cannot be captured by its plain
  // name before C++20. The 100 ms delay lets the query start, and pg_sleep(5) lasts long enough
  // for the cancellation to hit it while it runs.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  Error canceled = db_->Exec(cctx, NewCommand("histogramSleep", "SELECT pg_sleep(5)"));
  // Joined straight after the call, because destroying a joinable std::thread ends the process.
  canceller.join();
  // Finish decides on "canceled" by this same comparison of failure objects, so the error has to
  // arrive unwrapped.
  EXPECT_EQ(canceled.failure(), lib::Canceled().failure()) << canceled.Message();
  EXPECT_EQ(LastOp().Find("status")->as_string(), "canceled");
  EXPECT_EQ(observations("histogramSleep", "canceled"), 1u);

  auto [dctx, dcancel] = WithTimeout(ctx_, 100ms);
  Error late = db_->Exec(dctx, NewCommand("histogramSleep", "SELECT pg_sleep(5)"));
  // Called only after Exec has returned, so it cannot turn the expired deadline into a
  // cancellation.
  dcancel();
  EXPECT_TRUE(late);
  EXPECT_EQ(LastOp().Find("status")->as_string(), "failure");
  // Shares its operation name with the cancelled call but not its status, so it is a separate
  // series and its count is 1, not 2.
  EXPECT_EQ(observations("histogramSleep", "failure"), 1u);

  // Connection attempts (no command) are logged but not observed.
  const size_t before = Ops().size();
  // A default StepResult has no error and both counts at -1, so only "status", "durationMS" and
  // "error" are left of the observer's fields.
  ASSERT_FALSE(observeOperation(ctx_, "connect", nullptr, [](const Context&) { return StepResult{}; }));
  ASSERT_EQ(Ops().size(), before + 1);
  EXPECT_EQ(Keys(LastOp()), (std::vector<std::string>{"level", "time", "location", "message", "service", "hostname",
                                                      "status", "durationMS", "error"}));
  EXPECT_EQ(observations("", "success"), 0u);
}

// Uses plain TEST without the database fixture, since the step only returns an empty result.
TEST(MustRegisterMetrics, DefaultBucketsAndSecondRegistrationRefused) {
  ensureHistogram();
  const Command cmd("bucketsProbe", "");
  // Adds one sample so that the family has at least one series; the bucket check below reads the
  // first.
  ASSERT_FALSE(observeOperation(Context(), "exec", &cmd, [](const Context&) { return StepResult{}; }));
  auto families = metrics::DefaultRegistry().Gather();
  ASSERT_TRUE(families.ok());
  bool found = false;
  for (const auto& f : *families) {
    if (f.name != "ambry_db_duration_seconds") continue;
    found = true;
    EXPECT_EQ(f.help, "Database latency distributions");
    ASSERT_FALSE(f.metrics.empty());
    std::vector<double> bounds;
    // Any series will do, as the buckets are set once for the whole histogram. The bounds are in
    // seconds, like the samples.
    for (const auto& b : f.metrics[0].buckets) bounds.push_back(b.upper_bound);
    EXPECT_EQ(bounds, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  }
  EXPECT_TRUE(found);
  // The same name in the same registry is refused. The exception leaves MustRegisterMetrics before
  // it replaces the shared pointer, so the first histogram stays in use.
  EXPECT_THROW(MustRegisterMetrics("ambry"), std::logic_error);
}

}  // namespace
}  // namespace lib::sql::sqlx
