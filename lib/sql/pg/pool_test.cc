/*
 * Checks reuse, limits, waiting, expiry and shutdown of the pool against a live PostgreSQL server,
 * judging from the outside by backend pid, dial count and Stats(). Connectors stand between pool
 * and server: one counts dials and puts shared hooks on its connections, another delays or fails
 * them. The fixture's pool runs on a fake clock, so its lifetimes and idle times pass only when a
 * test advances it, while pools opened without that runtime use real time. Where threads must meet
 * in a given order, tests poll an atomic or WaitCount before the next step.
 */
#include "lib/sql/pg/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "lib/context/io_thread.h"
#include "lib/runtime/fake_clock.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/pg_settings_test.h"
#include "testing/postgres.h"

namespace lib::sql::pg {
namespace {

using namespace std::chrono_literals;

// Lets a test retire connections the way a failover-aware connector would.
struct Retire : ConnHooks {
  // One object serves every connection of a connector, so a flag acts on idle and lent ones alike;
  // atomic because concurrent callers reach it from their own threads.
  std::atomic<bool> valid{true};
  std::atomic<bool> reset_bad{false};
  std::atomic<int> observed{0};
  void Observe(const Error&) override { ++observed; }
  bool IsValid() override { return valid; }
  Error ResetSession(const Context&) override { return reset_bad ? ErrBadConn() : Error(); }
};

class CountingConnector : public Connector {
 public:
  CountingConnector(Settings s, std::shared_ptr<Retire> hooks) : inner_(std::move(s)), hooks_(std::move(hooks)) {}
  Result<Conn> Connect(const Context& ctx) override {
    ++dials;
    Result<Conn> c = inner_.Connect(ctx);
    if (c && hooks_) c->SetHooks(hooks_);
    return c;
  }
  std::atomic<int> dials{0};

 private:
  SettingsConnector inner_;
  std::shared_ptr<Retire> hooks_;
};

// Takes `delay` for every dial (less when the dial's context ends first),
// then fails or dials the server; counts the dials in flight.
class SlowConnector : public Connector {
 public:
  SlowConnector(Settings s, std::chrono::milliseconds delay, bool fail)
      : inner_(std::move(s)), delay_(delay), fail_(fail) {}
  Result<Conn> Connect(const Context& ctx) override {
    ++dials;
    const int now = ++in_flight;
    // Raises the maximum to now without a lock: a failed exchange reloads seen, and the loop ends
    // once the stored value is at least now. If dials enter as 1 and 2 and the 2 is stored first,
    // the other sees 2 and stops.
    for (int seen = max_in_flight; now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    const bool cut = ctx.WaitFor(delay_);
    // Dropped before the real dial, so the in-flight counts cover the delay only.
    --in_flight;
    if (cut) return ctx.Err();
    if (fail_) return errors::New("server unreachable");
    return inner_.Connect(ctx);
  }
  std::atomic<int> dials{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

 private:
  SettingsConnector inner_;
  const std::chrono::milliseconds delay_;
  const bool fail_;
};

class PoolTest : public ambry::testing::PostgresTest {
 protected:
  static Settings Local() { return SuiteSettings(); }
  void SetUp() override {
    PostgresTest::SetUp();
    hooks_ = std::make_shared<Retire>();
    connector_ = std::make_shared<CountingConnector>(Local(), hooks_);
    pool_ = Pool::Open(connector_, rt_);
  }
  // The server process id names the connection: equal values from two calls mean the connection
  // was reused. It is back in the pool when this returns; -1 stands for a failed query.
  int Pid(const Context& ctx = Context()) {
    Result<Row> r = pool_->QueryRow(ctx, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::stoi(std::string(r->Text(0))) : -1;
  }

  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  // Declared after the clock it is built from and before pool_: members are destroyed in reverse,
  // and the runtime must outlive the pool.
  runtime::Runtime rt_{clock_};
  std::shared_ptr<Retire> hooks_;
  std::shared_ptr<CountingConnector> connector_;
  std::shared_ptr<Pool> pool_;
};

// The only connection sits in the first thread's transaction, so the second caller has to queue
// and is served when that transaction gives it back.
TEST_F(PoolTest, MaxOpenOneMakesSecondCallerWaitAndCountsIt) {
  pool_ = Pool::Open(connector_);  // the wait is timed in real time
  pool_->SetMaxOpenConns(1);
  std::atomic<bool> first_running{false};
  std::thread first([&] {
    Result<Tx> tx = pool_->Begin(Context());
    ASSERT_TRUE(tx) << tx.error().Message();
    first_running = true;
    ASSERT_TRUE(tx->Exec(Context(), "SELECT pg_sleep(0.3)"));
    EXPECT_FALSE(tx->Commit());
  });
  while (!first_running) std::this_thread::sleep_for(1ms);
  std::thread second([&] { EXPECT_GT(Pid(), 0); });
  first.join();
  second.join();

  PoolStats s = pool_->Stats();
  EXPECT_EQ(s.MaxOpenConnections, 1);
  EXPECT_EQ(s.OpenConnections, 1);
  EXPECT_EQ(s.InUse, 0);
  EXPECT_EQ(s.Idle, 1);
  EXPECT_EQ(s.WaitCount, 1);
  // The first thread sleeps 300 ms on the server after raising the flag; asking for 100 ms leaves
  // 200 ms for a late start of the second.
  EXPECT_GE(s.WaitDuration, 100ms);
  EXPECT_EQ(connector_->dials, 1) << "the waiter got the returned connection";
}

TEST_F(PoolTest, WaitingHonoursContext) {
  pool_->SetMaxOpenConns(1);
  Result<Lease> held = pool_->Acquire(Context());
  ASSERT_TRUE(held);
  // This deadline runs in real time: nothing advances the fake clock here.
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Lease> second = pool_->Acquire(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(DeadlineExceeded())) << second.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(pool_->Stats().WaitCount, 1);
  // The one open connection is the held one; the caller that gave up leaves no slot taken.
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);
  cancel();
}

TEST_F(PoolTest, InvalidConnectionIsClosedNotReused) {
  const int first = Pid();
  EXPECT_EQ(pool_->Stats().Idle, 1);
  EXPECT_EQ(Pid(), first) << "a valid idle connection is reused";
  hooks_->valid = false;
  {
    Result<Lease> lease = pool_->Acquire(Context());
    ASSERT_TRUE(lease);
    // Restored before the lease ends: a connection returned while IsValid() is false is closed,
    // which would leave 0 open instead of 1 below.
    hooks_->valid = true;
    EXPECT_NE(lease->conn().BackendPID(), first);
  }
  EXPECT_EQ(connector_->dials, 2);
  EXPECT_EQ(pool_->Stats().OpenConnections, 1) << "the invalid connection was closed";
  {
    Result<Lease> lease = pool_->Acquire(Context());
    ASSERT_TRUE(lease);
    hooks_->valid = false;
  }
  hooks_->valid = true;
  EXPECT_EQ(pool_->Stats().OpenConnections, 0) << "one that turns invalid in use is closed when given back";
}

TEST_F(PoolTest, RejectedSessionResetDialsAnew) {
  const int first = Pid();
  // Stays set for the whole test: the replacement is lent without a reset, so one more dial is
  // enough and Acquire does not reject it too.
  hooks_->reset_bad = true;
  Result<Lease> lease = pool_->Acquire(Context());
  ASSERT_TRUE(lease);
  EXPECT_NE(lease->conn().BackendPID(), first);
  EXPECT_EQ(connector_->dials, 2);
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);
}

TEST_F(PoolTest, HooksObserveStatementFailures) {
  Result<int64_t> r = pool_->Exec(Context(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(hooks_->observed, 1);
}

TEST_F(PoolTest, ConnectionLeftInTransactionIsNotReused) {
  const int first = Pid();
  // Sent as a plain statement, so the connection goes back to the pool with its transaction still
  // open.
  ASSERT_TRUE(pool_->Exec(Context(), "BEGIN"));
  EXPECT_NE(Pid(), first) << "a connection still in a transaction must not serve another caller";
}

TEST_F(PoolTest, IdleLimits) {
  // Three connections in use at once, then all given back.
  struct Case {
    int max_open, max_idle;
    int idle_after, closed;
  } cases[] = {
      {0, -1, 0, 3},  // negative keeps none
      {0, 1, 1, 2},   // configured limits stay as configured
      {0, 5, 3, 0},
      {0, 0, 3, 0},   // the default keeps what concurrent callers used
      {3, 0, 3, 0},   // the default follows the open limit
      {3, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max open " << c.max_open << ", max idle " << c.max_idle);
    auto pool = Pool::Open(connector_);
    pool->SetMaxOpenConns(c.max_open);
    pool->SetMaxIdleConns(c.max_idle);
    {
      // All three leases live until this scope ends, which forces three dials; returning them
      // fills the idle list to its limit and closes the rest. With max_idle 2, two stay and one is
      // closed.
      std::vector<Lease> leases;
      for (int i = 0; i < 3; ++i) {
        Result<Lease> l = pool->Acquire(Context());
        ASSERT_TRUE(l);
        leases.push_back(std::move(*l));
      }
    }
    PoolStats s = pool->Stats();
    EXPECT_EQ(s.Idle, c.idle_after);
    EXPECT_EQ(s.MaxIdleClosed, c.closed);
    EXPECT_EQ(s.OpenConnections, c.idle_after);
  }
}

// With the default idle limit, callers running side by side reuse their
// connections instead of closing and redialling them on every return.
TEST_F(PoolTest, DefaultIdleLimitDoesNotChurnUnderConcurrentCallers) {
  constexpr int kCallers = 16;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        Result<Row> r = pool_->QueryRow(Context(), "SELECT 1");
        ASSERT_TRUE(r) << r.error().Message();
      }
    });
  }
  for (auto& t : callers) t.join();
  // Each caller holds one connection at a time, so 16 are enough for all 480 statements, and 16 is
  // below the default idle limit of 64; a seventeenth dial would mean that a connection was closed
  // in between.
  EXPECT_LE(connector_->dials, kCallers);
  EXPECT_EQ(pool_->Stats().MaxIdleClosed, 0);
  EXPECT_EQ(pool_->Stats().Idle, connector_->dials);
}

TEST_F(PoolTest, LifetimeAndIdleTimeCloseConnections) {
  pool_->SetConnMaxLifetime(10min);
  pool_->SetConnMaxIdleTime(2min);
  // Dialled at 0 min and used again at 1 min, this connection has been idle 3 min when the clock
  // reads 4, over the limit of 2, so the call made then dials.
  const int first = Pid();
  clock_->Advance(1min);
  EXPECT_EQ(Pid(), first);
  clock_->Advance(3min);
  const int second = Pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(pool_->Stats().MaxIdleTimeClosed, 1);
  // Use every minute keeps the second connection from idling out. Dialled at 4 min, it reaches its
  // 10 min lifetime at 14, and the loop runs to 15, so it is closed once and its replacement stays
  // open.
  for (int i = 0; i < 11; ++i) {
    clock_->Advance(1min);
    (void)Pid();
  }
  EXPECT_EQ(pool_->Stats().MaxLifetimeClosed, 1);
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);
}

// The sweep closes idle connections that nobody takes, driven by the pool's
// clock alone; no task is left once the pool is gone.
TEST_F(PoolTest, FakeClockDrivesIdleExpiry) {
  EXPECT_EQ(clock_->Sleepers(), 0u) << "no sweep without a lifetime or idle time";
  pool_->SetConnMaxIdleTime(2min);
  // The sweep must be asleep before the clock moves, or its 2 min would count from the later time.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  {
    Result<Lease> b = pool_->Acquire(Context());
    ASSERT_TRUE(b);
    {
      Result<Lease> a = pool_->Acquire(Context());
      ASSERT_TRUE(a);
    }  // a goes back now, b after 90 s
    clock_->Advance(90s);
  }
  EXPECT_EQ(pool_->Stats().Idle, 2);
  clock_->Advance(1min);  // the first sweep: a has been idle 150 s, b 60 s
  // Once the sweep sleeps again its pass is over and the counts can be read.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  PoolStats s = pool_->Stats();
  EXPECT_EQ(s.Idle, 1);
  EXPECT_EQ(s.OpenConnections, 1);
  EXPECT_EQ(s.MaxIdleTimeClosed, 1);
  // At 270 s b has been idle 180 s, over the limit of 120.
  clock_->Advance(2min);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  s = pool_->Stats();
  EXPECT_EQ(s.Idle, 0);
  EXPECT_EQ(s.OpenConnections, 0);
  EXPECT_EQ(s.MaxIdleTimeClosed, 2);
  EXPECT_EQ(connector_->dials, 2) << "closed by the sweep, not by a caller";
  // Drops the last owner; the sweep has to be gone when the destructor returns, as the next line
  // looks at once.
  pool_.reset();
  EXPECT_EQ(clock_->Sleepers(), 0u) << "the sweep ended with its pool";
}

TEST_F(PoolTest, StreamingRowsHoldTheirConnection) {
  Result<Rows> rows = pool_->Query(Context(), "SELECT g FROM generate_series(1, 100000) g", {},
                                   QueryOptions{.single_row = true});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(pool_->Stats().InUse, 1);
  (void)rows->Close();
  EXPECT_EQ(pool_->Stats().InUse, 0);
  EXPECT_EQ(pool_->Stats().Idle, 1);
  Result<Rows> whole = pool_->Query(Context(), "SELECT 1");
  ASSERT_TRUE(whole);
  EXPECT_EQ(pool_->Stats().InUse, 0) << "a fully read result needs no connection";
}

#ifndef NDEBUG
// Also when an idle connection is at hand: whether it would wait is not known
// beforehand.
TEST_F(PoolTest, AcquireOnAnIoThreadAborts) {
  ASSERT_GT(Pid(), 0);
  // The statement runs in a child process, so the mark does not stay on the test's own thread.
  EXPECT_DEATH(
      {
        MarkIoThread();
        (void)pool_->Acquire(Context());
      },
      "blocking wait \\(pool acquire\\) on an I/O thread");
}
#endif

TEST_F(PoolTest, ClosedPoolRefusesWork) {
  ASSERT_GT(Pid(), 0);
  EXPECT_FALSE(pool_->Close());
  // Close itself closes the idle connection that Pid left, without waiting for the sweep or a
  // caller.
  EXPECT_EQ(pool_->Stats().OpenConnections, 0);
  Result<int64_t> r = pool_->Exec(Context(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPoolClosed()));
}

// Callers beyond the open limit, with limits changed and sweeps run under
// them, then Close: no caller is left waiting while a connection sits idle,
// and the counts agree at the end.
TEST_F(PoolTest, ConcurrentCallersLimitChangesSweepsAndCloseKeepCountsConsistent) {
  constexpr int kCallers = 16;
  constexpr int kMaxOpen = 4;
  auto pool = Pool::Open(connector_, rt_);
  pool->SetMaxOpenConns(kMaxOpen);
  pool->SetConnMaxIdleTime(1min);
  std::atomic<int> stalled{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      // Pauses between statements let the pool swing between idle
      // connections and queued callers.
      std::minstd_rand pause(static_cast<unsigned>(t + 1));
      while (!stop) {
        auto [ctx, cancel] = WithTimeout(Context(), 10s);
        Result<Row> r = pool->QueryRow(ctx, "SELECT 1");
        // Ten seconds is far longer than a queued SELECT 1 needs behind 4 connections, so a
        // deadline here means a caller was left waiting.
        if (!r && r.error().Is(DeadlineExceeded())) ++stalled;
        cancel();
        std::this_thread::sleep_for(std::chrono::microseconds(pause() % 1500));
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    pool->SetMaxIdleConns(i % 2 == 0 ? 1 : kMaxOpen);
    clock_->Advance(40s);  // wakes the sweep every other round
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(stalled, 0);
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.InUse, 0);
  // Holds only after the joins: with no lease out, open and idle must agree, or a slot was lost.
  EXPECT_EQ(s.OpenConnections, s.Idle);
  EXPECT_LE(s.Idle, kMaxOpen);
  EXPECT_GT(s.WaitCount, 0);
  // Lowering the idle limit closes the surplus, and the count says so.
  pool->SetMaxIdleConns(1);
  PoolStats trimmed = pool->Stats();
  EXPECT_LE(trimmed.Idle, 1);
  EXPECT_EQ(trimmed.MaxIdleClosed - s.MaxIdleClosed, s.Idle - trimmed.Idle);

  // Close while callers run: each gets a row or ErrPoolClosed, and nothing
  // stays open.
  pool = Pool::Open(connector_);
  stop = false;
  std::atomic<int> refused{0};
  callers.clear();
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (;;) {
        Result<Row> r = pool->QueryRow(Context(), "SELECT 1");
        if (!r) {
          EXPECT_TRUE(r.error().Is(ErrPoolClosed())) << r.error().Message();
          ++refused;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pool->Close());
  // These callers have no deadline, so one that Close did not wake would hang here.
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused, kCallers);
  s = pool->Stats();
  EXPECT_EQ(s.OpenConnections, 0);
  EXPECT_EQ(s.Idle, 0);
}

// During an outage the callers wait for the dials in flight and share their
// failure instead of each dialling a server that does not answer.
TEST_F(PoolTest, OutageKeepsFewDialsInFlight) {
  constexpr int kCallers = 16;
  auto connector = std::make_shared<SlowConnector>(Local(), 300ms, true);
  auto pool = Pool::Open(connector);
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      Result<Lease> l = pool->Acquire(Context());
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), "server unreachable");
      ++failed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, kCallers);
  EXPECT_LE(connector->max_in_flight, Pool::kMaxDials);
  EXPECT_LT(connector->dials, kCallers / 2) << "waiters shared the failure";
  // Without sharing, 16 callers over 2 dial slots take 8 rounds of 300 ms, 2.4 s in all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the dials were not run one after another";
  PoolStats s = pool->Stats();
  // A dial counts as open while it runs, so 0 shows that each failure gave its slot back.
  EXPECT_EQ(s.OpenConnections, 0);
  EXPECT_GT(s.WaitCount, 0);
}

TEST_F(PoolTest, CallersBeyondTheDialLimitWaitAndAllGetConnections) {
  constexpr int kCallers = 8;
  auto connector = std::make_shared<SlowConnector>(Local(), 50ms, false);
  auto pool = Pool::Open(connector);
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      Result<Lease> l = pool->Acquire(Context());
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_FALSE(l->conn().Ping(Context()));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_LE(connector->max_in_flight, Pool::kMaxDials);
  EXPECT_LE(connector->dials, kCallers);
  EXPECT_EQ(pool->Stats().InUse, 0);
}

// A dial that ends because its own caller gave up says nothing about the
// server: the caller waiting behind it dials in turn and succeeds.
TEST_F(PoolTest, DialCutByItsCallersContextDoesNotFailTheWaiters) {
  auto connector = std::make_shared<SlowConnector>(Local(), 1s, false);
  auto pool = Pool::Open(connector);
  auto [dial_ctx, cancel_dials] = WithCancel(Context());
  std::vector<std::thread> callers;
  for (int t = 0; t < Pool::kMaxDials; ++t) {
    callers.emplace_back([&, ctx = dial_ctx] {
      Result<Lease> l = pool->Acquire(ctx);
      ASSERT_FALSE(l);
      EXPECT_TRUE(l.error().Is(Canceled())) << l.error().Message();
    });
  }
  while (connector->in_flight < Pool::kMaxDials) std::this_thread::sleep_for(1ms);
  // Started only when both dial slots are taken, so it has to queue.
  std::thread waiter([&] {
    Result<Lease> l = pool->Acquire(Context());
    EXPECT_TRUE(l) << l.error().Message();
  });
  while (pool->Stats().WaitCount == 0) std::this_thread::sleep_for(1ms);
  // Sent only after WaitCount shows the waiter in the queue; cancelled earlier, a slot could be
  // free and the waiter would dial without waiting.
  cancel_dials();
  for (auto& t : callers) t.join();
  // The waiter's own dial takes the connector's full delay.
  waiter.join();
  // Two dials cut short plus the waiter's own make 3.
  EXPECT_EQ(connector->dials, Pool::kMaxDials + 1);
  EXPECT_EQ(pool->Stats().WaitCount, 1);
}

TEST_F(PoolTest, WaitForADialSlotHonoursContext) {
  // The dials last 2 s, so both slots stay taken well past the 100 ms deadline below.
  auto connector = std::make_shared<SlowConnector>(Local(), 2s, true);
  auto pool = Pool::Open(connector);
  auto [dial_ctx, cancel_dials] = WithCancel(Context());
  std::vector<std::thread> callers;
  for (int t = 0; t < Pool::kMaxDials; ++t) {
    callers.emplace_back([&, ctx = dial_ctx] { EXPECT_FALSE(pool->Acquire(ctx)); });
  }
  while (connector->in_flight < Pool::kMaxDials) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Lease> l = pool->Acquire(ctx);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(DeadlineExceeded())) << l.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  cancel_dials();
  for (auto& t : callers) t.join();
  // The caller that gave up never dialled.
  EXPECT_EQ(connector->dials, Pool::kMaxDials);
  EXPECT_EQ(pool->Stats().OpenConnections, 0);
  cancel();
}

}  // namespace
}  // namespace lib::sql::pg
