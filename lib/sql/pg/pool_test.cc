#include "lib/sql/pg/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/sql/pg/errors.h"
#include "lib/sql/pg/pg_test_settings.h"
#include "testing/postgres.h"

namespace lib::sql::pg {
namespace {

using namespace std::chrono_literals;

// Lets a test retire connections the way a failover-aware connector would.
struct Retire : ConnHooks {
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

class FakeClock {
 public:
  Pool::Clock::time_point Now() const { return Pool::Clock::time_point(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

class PoolTest : public ambry::testing::PostgresTest {
 protected:
  static Settings Local() { return SuiteSettings(); }
  void SetUp() override {
    PostgresTest::SetUp();
    hooks_ = std::make_shared<Retire>();
    connector_ = std::make_shared<CountingConnector>(Local(), hooks_);
    pool_ = Pool::Open(connector_, [this] { return clock_.Now(); });
  }
  int Pid(const Context& ctx = Context()) {
    Result<Row> r = pool_->QueryRow(ctx, "SELECT pg_backend_pid()");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::stoi(std::string(r->Text(0))) : -1;
  }

  FakeClock clock_;
  std::shared_ptr<Retire> hooks_;
  std::shared_ptr<CountingConnector> connector_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, MaxOpenOneMakesSecondCallerWaitAndCountsIt) {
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
  EXPECT_GE(s.WaitDuration, 100ms);
  EXPECT_EQ(connector_->dials, 1) << "the waiter got the returned connection";
}

TEST_F(PoolTest, WaitingHonoursContext) {
  pool_->SetMaxOpenConns(1);
  Result<Lease> held = pool_->Acquire(Context());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithTimeout(Context(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Lease> second = pool_->Acquire(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(DeadlineExceeded())) << second.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(pool_->Stats().WaitCount, 1);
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
  ASSERT_TRUE(pool_->Exec(Context(), "BEGIN"));
  EXPECT_NE(Pid(), first) << "a connection still in a transaction must not serve another caller";
}

TEST_F(PoolTest, IdleLimits) {
  struct Case {
    int max_idle;
    int idle_after, closed;
  } cases[] = {{-1, 0, 3}, {0, 2, 1}, {1, 1, 2}, {5, 3, 0}};
  for (const Case& c : cases) {
    auto pool = Pool::Open(connector_);
    pool->SetMaxIdleConns(c.max_idle);
    {
      std::vector<Lease> leases;
      for (int i = 0; i < 3; ++i) {
        Result<Lease> l = pool->Acquire(Context());
        ASSERT_TRUE(l);
        leases.push_back(std::move(*l));
      }
    }
    PoolStats s = pool->Stats();
    EXPECT_EQ(s.Idle, c.idle_after) << c.max_idle;
    EXPECT_EQ(s.MaxIdleClosed, c.closed) << c.max_idle;
    EXPECT_EQ(s.OpenConnections, c.idle_after) << c.max_idle;
  }
}

TEST_F(PoolTest, LifetimeAndIdleTimeCloseConnections) {
  pool_->SetConnMaxLifetime(10min);
  pool_->SetConnMaxIdleTime(2min);
  const int first = Pid();
  clock_.Advance(1min);
  EXPECT_EQ(Pid(), first);
  clock_.Advance(3min);
  const int second = Pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(pool_->Stats().MaxIdleTimeClosed, 1);
  for (int i = 0; i < 11; ++i) {
    clock_.Advance(1min);
    (void)Pid();
  }
  EXPECT_EQ(pool_->Stats().MaxLifetimeClosed, 1);
  EXPECT_EQ(pool_->Stats().OpenConnections, 1);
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

TEST_F(PoolTest, ClosedPoolRefusesWork) {
  ASSERT_GT(Pid(), 0);
  EXPECT_FALSE(pool_->Close());
  EXPECT_EQ(pool_->Stats().OpenConnections, 0);
  Result<int64_t> r = pool_->Exec(Context(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrPoolClosed()));
}

}  // namespace
}  // namespace lib::sql::pg
