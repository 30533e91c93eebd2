// The pool cache and the service pools, over a strategy that reaches the
// test server.
#include "ambry/db/pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/errors/ambry_error.h"
#include "testing/log_capture.h"
#include "ambry/db/strategy_fixture_test.h"
#include "lib/runtime/fake_clock.h"
#include "lib/sql/pg/errors.h"
#include "testing/postgres.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
using testing::LogCapture;

// Points the process-wide connection strategy at the test server and saves cfg::Db, which the
// tests overwrite. The tenant caches are statics that last from one test to the next, so tests
// that open handles use unique tenant names.
class PoolsTest : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A new strategy per test starts its open counters afresh.
    strategy_ = std::make_shared<testing::TestStrategy>(ConnInfo());
    setConnectionStrategyInstance(strategy_);
    savedDb_ = cfg::Db;
  }
  void TearDown() override {
    // Removes the check a test may have installed, so that later tests do not see its tenant as
    // moved.
    SetTenantMigrationCheck(nullptr);
    cfg::Db = savedDb_;
  }

  std::shared_ptr<testing::TestStrategy> strategy_;
  cfg::DbConfig savedDb_;
  // The waits of the service connect; Sleeps() records them.
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  // Takes clock_, which must therefore be declared first.
  lib::runtime::Runtime rt_{clock_};
};

// Sixteen threads ask for the same new tenant at once, half for the reader and half for the
// writer. However many of them open a pool, all of a kind must end up with the same handle.
TEST_F(PoolsTest, ConcurrentFirstCallsShareOneHandle) {
  const std::string tenant = testing::uniqueTenant("concurrent");
  constexpr int kThreads = 16;
  std::vector<TenantDBHandle> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The barrier releases all threads together, which makes it likely that several miss the
      // cache at the same time.
      start.arrive_and_wait();
      // Each thread writes its own element, so the vector needs no lock.
      got[i] = DB(tenant, i % 2 == 0 ? Read : Write);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr);
    // Even indexes asked for the reader and odd ones for the writer: got[5] is compared with
    // got[1], got[6] with got[0].
    EXPECT_EQ(got[i], got[i % 2]) << i;
  }
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(DB(tenant, Read), got[0]);
  EXPECT_EQ(DB(tenant, Write), got[1]);
  EXPECT_EQ(got[0]->tenant(), tenant);
  EXPECT_TRUE(isTenantCreatedQuick(tenant));
  EXPECT_TRUE(got[0]->Ping(lib::Context()).ok());
}

// Opens both source handles, then declares the tenant moved and follows it to the target caches.
TEST_F(PoolsTest, MigratedTenantMovesToTheTargetCaches) {
  const std::string moving = testing::uniqueTenant("moving");
  TenantDBHandle source = DB(moving, Read);
  (void)DB(moving, Write);
  SetTenantMigrationCheck([moving](std::string_view t) { return t == moving; });
  // Both source handles are still cached here, but only the target pair is consulted now, and it
  // is empty.
  EXPECT_FALSE(isTenantCreatedQuick(moving));
  TenantDBHandle target = DB(moving, Read);
  EXPECT_NE(target, source);
  EXPECT_EQ(strategy_->targetTenantOpened.load(), 1);
  // Asking for the reader alone has removed the source writer as well.
  EXPECT_EQ(tenantDBReadPool().Load(moving), nullptr);
  EXPECT_EQ(tenantDBWritePool().Load(moving), nullptr);
  EXPECT_EQ(tenantTargetDBReadPool().Load(moving), target);
  EXPECT_TRUE(isTenantCreatedQuick(moving));
  // The forgotten source handle still works.
  EXPECT_TRUE(source->Ping(lib::Context()).ok());
  closeTenantDBPool(lib::Context(), moving);
  EXPECT_EQ(tenantTargetDBReadPool().Load(moving), nullptr);
}

TEST_F(PoolsTest, CleanupForgetsAndCloseCloses) {
  const std::string cleaned = testing::uniqueTenant("cleaned");
  const std::string closed = testing::uniqueTenant("closed");
  LogCapture logs;
  // An unknown tenant is no error: there is nothing to remove, and the line is logged all the
  // same.
  cleanupTenantDBPool(logs.context(), "unknown");
  EXPECT_EQ(logs.count("Clean up tenant DB pool"), 1u);

  TenantDBHandle kept = DB(cleaned, Read);
  cleanupTenantDBPool(logs.context(), cleaned);
  EXPECT_FALSE(isTenantCreatedQuick(cleaned));
  // Cleanup only forgets, so a handle obtained earlier keeps working; the close below is what ends
  // one.
  EXPECT_TRUE(kept->Ping(lib::Context()).ok());

  TenantDBHandle reader = DB(closed, Read);
  TenantDBHandle writer = DB(closed, Write);
  closeTenantDBPool(logs.context(), closed);
  EXPECT_EQ(logs.count("Close tenant DB pool"), 1u);
  EXPECT_FALSE(isTenantCreatedQuick(closed));
  EXPECT_TRUE(reader->db().SQLDB()->Ping(lib::Context()).Is(lib::sql::pg::ErrPoolClosed()));
  EXPECT_TRUE(writer->db().SQLDB()->Ping(lib::Context()).Is(lib::sql::pg::ErrPoolClosed()));
  // reader is still held, so its address cannot be reused, and the inequality proves that a new
  // handle was opened.
  EXPECT_NE(DB(closed, Read), reader);
}

// A role without LOGIN is refused with "28000", the one code that is retried. Pings 0 and 1 are
// refused and each is followed by a 2 s wait; the role is then allowed in and ping 2 succeeds.
TEST_F(PoolsTest, ServiceConnectWaitsUntilTheRoleMayLogIn) {
  (void)testing::ExecAdmin("DROP ROLE IF EXISTS ambry_waiting_service");
  ASSERT_EQ(testing::ExecAdmin("CREATE ROLE ambry_waiting_service NOLOGIN PASSWORD 'pw'"), "");
  cfg::Db.ServiceUser = "ambry_waiting_service";
  cfg::Db.ServicePassword = "pw";
  cfg::Db.ConnectRetries = 5;
  LogCapture logs;
  lib::Error err;
  // Connects on its own thread, because it blocks in waits that only this thread can end by moving
  // the clock.
  std::thread connecting([&] { err = ServiceDatabaseConnect(logs.context(), rt_); });
  // Refused once, waits; refused again, waits: now the role may log in.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(std::chrono::seconds(2));
  // The thread must be asleep again before the role changes, or the second ping might already
  // succeed and leave one wait instead of two.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  (void)testing::ExecAdmin("ALTER ROLE ambry_waiting_service LOGIN");
  clock_->Advance(std::chrono::seconds(2));
  // err is written by the other thread and may be read only after this join.
  connecting.join();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(clock_->Sleeps(), (std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(2))));
  auto waiting = logs.withMessage("Waiting for service user");
  ASSERT_EQ(waiting.size(), 2u);
  // Retries are numbered from 0, so the second line says 1.
  EXPECT_EQ(LogCapture::raw(waiting[1], "retry"), "1");
  EXPECT_TRUE(adminPing(lib::Context()).ok());
  (void)adminDB()->SQLDB()->Close();
  (void)testing::ExecAdmin("DROP ROLE IF EXISTS ambry_waiting_service");
}

// Covers three endings: retries used up, an error that is not retried, and no ping allowed.
TEST_F(PoolsTest, ServiceConnectGivesUp) {
  (void)testing::ExecAdmin("DROP ROLE IF EXISTS ambry_never_service");
  ASSERT_EQ(testing::ExecAdmin("CREATE ROLE ambry_never_service NOLOGIN PASSWORD 'pw'"), "");
  cfg::Db.ServiceUser = "ambry_never_service";
  cfg::Db.ServicePassword = "pw";
  cfg::Db.ConnectRetries = 3;
  // Waits end by themselves, so the call can run on the test's own thread.
  clock_->SetAutoAdvance(true);
  LogCapture logs;
  lib::Error err = ServiceDatabaseConnect(logs.context(), rt_);
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<lib::sql::pg::PgError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<lib::sql::pg::PgError>()->Code(), "28000");
  // Each of the three refused pings is followed by a wait, the last one too.
  EXPECT_EQ(clock_->Sleeps().size(), 3u);
  auto failed = logs.withMessage("Failed to ping service database");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::raw(failed[0], "retries"), "3");
  (void)adminDB()->SQLDB()->Close();

  // Another failure ends the loop after one ping.
  const size_t before = clock_->Sleeps().size();
  cfg::Db.ServiceUser = "ambry_no_such_role_at_all";
  // Nothing is expected to listen on port 1, so the failure comes from the connection and not from
  // the server. It has no PgError, and the loop stops after one ping without waiting.
  auto refused = std::make_shared<testing::TestStrategy>("host=127.0.0.1 port=1 connect_timeout=2");
  setConnectionStrategyInstance(refused);
  LogCapture logs2;
  EXPECT_TRUE(ServiceDatabaseConnect(logs2.context(), rt_));
  EXPECT_EQ(clock_->Sleeps().size(), before);
  EXPECT_EQ(LogCapture::raw(logs2.withMessage("Failed to ping service database").at(0), "retries"), "1");
  (void)adminDB()->SQLDB()->Close();

  // No retries: no ping at all.
  cfg::Db.ConnectRetries = 0;
  // The strategy still points at the unreachable port, so success shows that no connection was
  // tried.
  EXPECT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
  (void)adminDB()->SQLDB()->Close();
  (void)testing::ExecAdmin("DROP ROLE IF EXISTS ambry_never_service");
}

// Runs statements on a live admin pool and checks that failures come back as the service's own
// errors.
TEST_F(PoolsTest, AdminStatementsAreMapped) {
  cfg::Db.ServiceUser = "";
  cfg::Db.ConnectRetries = 1;
  ASSERT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
  ASSERT_TRUE(adminExec(lib::Context(), sqlx::Command("t", "CREATE TEMP TABLE IF NOT EXISTS x (k int)")).ok());
  int64_t one = 0;
  EXPECT_TRUE(adminSelectOne(lib::Context(), sqlx::Command("one", "SELECT 1"), one).ok());
  EXPECT_EQ(one, 1);
  // A query without rows is reported as ErrNotFound, not as success with an unchanged destination.
  EXPECT_TRUE(
      adminSelectOne(lib::Context(), sqlx::Command("none", "SELECT 1 WHERE false"), one).Is(errors::ErrNotFound));
  EXPECT_TRUE(adminExec(lib::Context(), sqlx::Command("bad", "SELECT * FROM no_such_table_here"))
                  .Is(errors::ErrNoSuchCollection));
  EXPECT_TRUE(adminExecAsTenant(lib::Context(), "t", sqlx::Command("t", "SELECT 1")).ok());
  // The statement as a tenant went through its own pool and not through the admin pool.
  EXPECT_EQ(strategy_->adminAsTenantOpened.load(), 1);
  (void)adminDB()->SQLDB()->Close();
}

}  // namespace
}  // namespace ambry
