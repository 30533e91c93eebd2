/*
 * Checks the choice of strategy, the server records built from configuration, the once-only
 * initialization and the tenant descriptors, without opening a pool or reaching a cloud service.
 * Tests set the global configuration, build a strategy with a counting fake session factory,
 * initialize it and inspect the resulting records, descriptors and captured log lines. The
 * configuration, the global logger, the document mode and the current strategy are process-wide,
 * so tests that change them put back a value before they end.
 */
#include "ambry/db/connection_strategy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "ambry/cfg/config.h"
#include "ambry/secrets/local.h"
#include "ambry/query/statement.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
using namespace std::chrono_literals;

// Copies four configuration globals on construction and writes them back on destruction, which
// also happens when a failed ASSERT leaves the test early. It must be declared before the first
// change, or the changed value is what gets restored. The logger, the document mode and the
// current strategy are not covered.
class ConfigScope {
 public:
  ConfigScope() : db_(cfg::Db), feature_(cfg::Feature), cluster_(cfg::Cluster), local_(cfg::LocalSecrets) {}
  ~ConfigScope() {
    cfg::Db = db_;
    cfg::Feature = feature_;
    cfg::Cluster = cluster_;
    cfg::LocalSecrets = local_;
  }

 private:
  cfg::DbConfig db_;
  cfg::FeatureConfig feature_;
  cfg::ClusterConfig cluster_;
  bool local_;
};

TEST(ConnectionStrategyChoiceTest, FirstCallWinsAlsoWhenUnknown) {
  ambry::testing::LogCapture log;
  lib::observability::logging::SetGlobalLogger(log.logger());
  // A local chooser has its own once flag, so the process-wide one behind SetConnectionStrategy is
  // not used up by this test.
  connectionStrategyChooser chooser;
  std::vector<std::shared_ptr<DBConnectionStrategy>> installed;
  // Only collects what would be installed; the current strategy of the process stays as it was.
  auto install = [&](std::shared_ptr<DBConnectionStrategy> s) { installed.push_back(std::move(s)); };
  // The unknown name spends the guard, so the valid name after it installs nothing. Both calls log
  // the setting line, giving 2, but only the first gets as far as the error, giving 1.
  chooser.Choose("Bogus", install);
  chooser.Choose("SingleTenantConnection", install);
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(log.count("Setting connection strategy"), 2u);
  auto unknown = log.withMessage("Unknown connection option");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(ambry::testing::LogCapture::text(unknown[0], "level"), "ERROR");
  EXPECT_EQ(ambry::testing::LogCapture::text(unknown[0], "Type"), "Bogus");
  EXPECT_EQ(ambry::testing::LogCapture::text(unknown[0], "error"), "Invalid Option");

  // A fresh guard shows the same rule with a valid first name: the second call is ignored and the
  // list grows from 0 to 1.
  connectionStrategyChooser other;
  other.Choose("SingleTenantConnection", install);
  other.Choose("AmbryServiceConnection", install);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_TRUE(installed[0]->IsSingleTenant());
  // Read before the third chooser runs, because the document mode is process-wide and that chooser
  // switches it to bytes.
  EXPECT_EQ(std::get<JsonParam>(jsonParam("{}")).raw_bytes, false);
  connectionStrategyChooser third;
  third.Choose("AmbryServiceConnection", install);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_FALSE(installed[1]->IsSingleTenant());
  // The multi-tenant strategy binds documents as bytes.
  EXPECT_EQ(std::get<JsonParam>(jsonParam("{}")).raw_bytes, true);
  // The last choice left the mode at bytes; it goes back to text so that later tests do not depend
  // on this one having run.
  SetJsonParamsAsText(true);
  // The capture is a local object, so the global logger is pointed elsewhere before it goes out of
  // scope.
  lib::observability::logging::SetGlobalLogger(lib::observability::logging::NewNoOp());
}

TEST(SingleTenantStrategyDeathTest, TargetOperationsEndTheProcessWithTheirMessage) {
  // During start-up even a catch-all cannot keep the process going.
  struct Case {
    std::string_view message;
    std::function<void(SingleTenantConnectionStrategy&)> call;
  } cases[] = {
      {"OpenTargetDB called on SingleTenant deployment - version upgrade is not supported",
       [](SingleTenantConnectionStrategy& s) { (void)s.OpenTargetDB({}); }},
      {"OpenMigratedTenantDB called on SingleTenant deployment - version upgrade is not supported",
       [](SingleTenantConnectionStrategy& s) { (void)s.OpenMigratedTenantDB(Write, "t"); }},
      {"GetTargetServerClusterID called on SingleTenant deployment - version upgrade is not supported",
       [](SingleTenantConnectionStrategy& s) { (void)s.GetTargetServerClusterID(); }},
  };
  for (const Case& c : cases) {
    // EXPECT_EXIT runs the block in a child process, so the exit does not end the test run.
    // Initialize comes first, so that missing servers cannot be the cause of the refusal. If the
    // call threw or returned, the child would leave with code 0 and the expected code 1 would not
    // match. The message is used as a regular expression searched for in standard error.
    EXPECT_EXIT(
        {
          SingleTenantConnectionStrategy s;
          (void)s.Initialize();
          try {
            c.call(s);
          } catch (...) {
            std::fputs("caught\n", stderr);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), std::string(c.message) + "\n")
        << c.message;
  }
}

TEST(BuildDBServerTest, Table) {
  ConfigScope scope;
  cfg::Cluster.Region = "eu-test-2";
  cfg::Db.Host = "db.example";
  // A blank port is what brings out the "5432" expected in each row below.
  cfg::Db.Port = "";
  cfg::Db.SslMode = "verify-full";
  cfg::Db.SslRootCert = "/ca.pem";
  cfg::Db.ConnectTimeout = 30;
  cfg::Db.ConnectRetries = 4;
  cfg::Db.RDSProxyReadWrite = "rw.proxy";
  cfg::Db.RDSProxyReadOnly = "ro.proxy";
  cfg::Db.MaxIdleConns = 2;
  cfg::Db.MaxOpenConns = 5;
  struct Case {
    std::string name;
    std::string clusterID;
    bool proxy, logInfo, custom;
    std::string primary, replica, wantCluster;
    // 0 stands for a field that buildDBServer leaves alone, as in the first row, although the
    // configuration holds 2 and 5.
    int idle, open;
  } cases[] = {
      {"plain server", "", false, false, false, "db.example", "", "", 0, 0},
      {"cluster found by discovery", "c1", false, false, false, "", "", "c1", 0, 0},
      {"proxy ignores the cluster", "c1", true, false, false, "rw.proxy", "ro.proxy", "", 0, 0},
      {"custom pool", "", false, false, true, "db.example", "", "", 2, 5},
      {"connection info logging keeps no idle", "", false, true, true, "db.example", "", "", -1, 0},
  };
  for (const Case& c : cases) {
    // All three switches are assigned in each round, so no row inherits a setting from the row
    // before.
    cfg::Feature.UseRDSProxy = c.proxy;
    cfg::Feature.LogDBConnectionInfo = c.logInfo;
    cfg::Feature.UseCustomConnectionPoolConfig = c.custom;
    auto s = buildDBServer(c.clusterID);
    EXPECT_EQ(s->Primary, c.primary) << c.name;
    EXPECT_EQ(s->Replica, c.replica) << c.name;
    EXPECT_EQ(s->ClusterID, c.wantCluster) << c.name;
    // The last row turns on logging and custom sizes together and expects -1 and 0, not 2 and 5:
    // the logging branch is tested first and the other is skipped.
    EXPECT_EQ(s->MaxIdleConns, c.idle) << c.name;
    EXPECT_EQ(s->MaxOpenConns, c.open) << c.name;
    EXPECT_EQ(s->Region, "eu-test-2");
    EXPECT_EQ(s->Port, "5432");
    EXPECT_EQ(s->SSLMode, "verify-full");
    EXPECT_EQ(s->SSLRootCert, "/ca.pem");
    EXPECT_EQ(s->ConnectTimeout, 30s);
    EXPECT_EQ(s->ConnectRetries, 4);
    EXPECT_EQ(s->ConnectRetrySleep, 2s);
    EXPECT_EQ(s->MaxConnLifetime, 600s);
    // buildDBServer never assigns LockTimeout, so this pins the default of the record.
    EXPECT_EQ(s->LockTimeout, 0s);
  }
}

// Its providers are all null, which is enough for tests that build IAM descriptors but never ask
// them for a token.
class FakeSession : public lib::sql::secrets::CloudSession {
 public:
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> SharedCredentialsProvider() override { return nullptr; }
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> WebIdentityRoleProvider(std::string_view,
                                                                                  std::string_view,
                                                                                  std::string_view) override {
    return nullptr;
  }
  std::shared_ptr<lib::sql::secrets::CredentialsProvider> InstanceRoleProvider() override { return nullptr; }
};

// The factory keeps the pointer, so the counter must outlive each strategy built with it. The
// increment is not atomic; the concurrent test further down brings its own factory for that
// reason.
CloudSessionFactory fakeSessions(int* made) {
  return [made]() -> lib::Result<std::shared_ptr<lib::sql::secrets::CloudSession>> {
    ++*made;
    return std::shared_ptr<lib::sql::secrets::CloudSession>(std::make_shared<FakeSession>());
  };
}

TEST(MultiTenantStrategyTest, InitializeRunsOnce) {
  ConfigScope scope;
  cfg::Cluster.ID = "src";
  cfg::Cluster.TargetID = "dst";
  // With this off, TargetID "dst" is ignored and no target server is built, hence the null record
  // and the blank cluster ID below.
  cfg::Feature.MultiClusters = false;
  int made = 0;
  AmbryServiceConnectionStrategy s(fakeSessions(&made));
  EXPECT_EQ(s.dbServer(), nullptr);
  ASSERT_TRUE(s.Initialize().ok());
  // Holding a reference keeps the first record alive, so a rebuilt one could not reuse its address
  // and pass the equality check later on.
  auto server = s.dbServer();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->ClusterID, "src");
  EXPECT_EQ(s.targetDBServer(), nullptr);
  EXPECT_EQ(s.GetTargetServerClusterID(), "");
  EXPECT_FALSE(s.IsSingleTenant());
  // Later calls change nothing, also when the configuration has changed.
  cfg::Feature.MultiClusters = true;
  EXPECT_TRUE(s.Initialize().ok());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(s.dbServer(), server);
  EXPECT_EQ(s.targetDBServer(), nullptr);

  // A new object has its own once flag and reads the configuration as it is now, with
  // MultiClusters on. This shows that the first strategy kept its state because it had already
  // run, not because the switch has no effect.
  AmbryServiceConnectionStrategy both(fakeSessions(&made));
  ASSERT_TRUE(both.Initialize().ok());
  EXPECT_EQ(both.GetTargetServerClusterID(), "dst");
}

TEST(MultiTenantStrategyTest, InitializeReturnsTheSessionFailure) {
  ConfigScope scope;
  // No factory is given, so initialize stops at its own check. The second call repeats the stored
  // message.
  AmbryServiceConnectionStrategy noSession;
  EXPECT_EQ(noSession.Initialize().Message(), "no cloud session available");
  EXPECT_EQ(noSession.Initialize().Message(), "no cloud session available");
  int calls = 0;
  AmbryServiceConnectionStrategy failing([&calls]() -> lib::Result<std::shared_ptr<lib::sql::secrets::CloudSession>> {
    ++calls;
    return lib::errors::New("no region configured");
  });
  EXPECT_EQ(failing.Initialize().Message(), "no region configured");
  EXPECT_EQ(failing.Initialize().Message(), "no region configured");
  // Two calls to Initialize but one to the factory: a failure is remembered, not retried.
  EXPECT_EQ(calls, 1);
}

// Start-up initializes the current strategy once; getting it afterwards
// never runs Initialize again, and the start-up call reports its failure.
TEST(ConnectionStrategyTest, OnlyStartUpInitializes) {
  ConfigScope scope;
  // Kept so that the last line can put it back; the current strategy outlives this test.
  const auto previous = GetConnectionStrategy();
  int made = 0;
  auto s = std::make_shared<AmbryServiceConnectionStrategy>(fakeSessions(&made));
  setConnectionStrategyInstance(s);
  EXPECT_EQ(GetConnectionStrategy(), s);
  // Installing alone builds nothing; the record appears only after the start-up call.
  EXPECT_EQ(s->dbServer(), nullptr);
  auto initialized = initalizeAndReturnConnectionStrategy();
  ASSERT_TRUE(initialized.ok()) << initialized.error().Message();
  EXPECT_EQ(*initialized, s);
  const auto server = s->dbServer();
  // Three uses through the getter, followed by a second start-up call, must leave the session
  // count at 1 and the server record the same object.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetConnectionStrategy()->CreateTenantDatabase("d", "acme").Database, "d");
  (void)initalizeAndReturnConnectionStrategy();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(s->dbServer(), server);

  // Replacing the strategy brings a fresh once flag, so the start-up call runs the body again and
  // here hands back its error in place of a strategy.
  setConnectionStrategyInstance(std::make_shared<AmbryServiceConnectionStrategy>());
  auto failed = initalizeAndReturnConnectionStrategy();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no cloud session available");
  setConnectionStrategyInstance(previous);
}

// Concurrent first calls still run the body once.
TEST(ConnectionStrategyTest, ConcurrentInitializeRunsTheBodyOnce) {
  ConfigScope scope;
  // Atomic so that the count would still be right, with no data race, if the guard let several
  // threads into the factory.
  std::atomic<int> made{0};
  AmbryServiceConnectionStrategy s([&made]() -> lib::Result<std::shared_ptr<lib::sql::secrets::CloudSession>> {
    ++made;
    return std::shared_ptr<lib::sql::secrets::CloudSession>(std::make_shared<FakeSession>());
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&s] { EXPECT_TRUE(s.Initialize().ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  // Read after the joins, so whatever the worker threads wrote is visible here.
  EXPECT_NE(s.dbServer(), nullptr);
}

TEST(MultiTenantStrategyTest, TenantRolesAndCredentialHosts) {
  ConfigScope scope;
  ambry::testing::LogCapture log;
  lib::observability::logging::SetGlobalLogger(log.logger());
  cfg::Db.Host = "db.example";
  cfg::Db.RDSProxyReadWrite = "rw.proxy";
  // Left blank to force the fallback in getCredHost from the read-only to the read-write endpoint.
  cfg::Db.RDSProxyReadOnly = "";
  cfg::Feature.UseRDSProxy = true;
  cfg::LocalSecrets = false;
  int made = 0;
  AmbryServiceConnectionStrategy s(fakeSessions(&made));
  ASSERT_TRUE(s.Initialize().ok());
  sqlx::Database d = s.createTenantDatabaseForOperation("acme", "acme", *s.dbServer(), Read);
  EXPECT_EQ(d.User, "ambry_tenant_acme");
  EXPECT_EQ(d.Database, "acme");
  // The password field stays empty because the credential is obtained through the fetcher.
  EXPECT_EQ(d.Password, "");
  EXPECT_NE(d.CredsFetcher, nullptr);
  (void)s.createTenantDatabaseForOperation("acme", "acme", *s.dbServer(), static_cast<OperationType>(2));
  // getCredHost reads this switch on each call, whereas the server record keeps what it got at
  // Initialize. The next token is therefore for "db.example" although the record's Primary is
  // still "rw.proxy".
  cfg::Feature.UseRDSProxy = false;
  (void)s.createTenantDatabaseForOperation("acme", "acme", *s.dbServer(), Write);
  auto lines = log.withMessage("Connecting to tenant DB using IAM Role credential");
  // One line for each call so far: Read behind the proxy, the value 2 behind the proxy, and Write
  // without it.
  ASSERT_EQ(lines.size(), 3u);
  // An empty read-only proxy endpoint: tokens for readers are for the read-write one.
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[0], "host"), "rw.proxy");
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[0], "operation"), "Read");
  // 2 is neither Read nor Write; its name comes out empty, and the call still yields a descriptor.
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[1], "operation"), "");
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[2], "host"), "db.example");

  // Also read on each call, so the strategy switches from IAM to local credentials without being
  // initialized again.
  cfg::LocalSecrets = true;
  sqlx::Database local = s.CreateTenantDatabase("acme", "acme");
  EXPECT_NE(dynamic_cast<secrets::RefreshableFetcher*>(local.CredsFetcher.get()), nullptr);
  lib::observability::logging::SetGlobalLogger(lib::observability::logging::NewNoOp());
}

}  // namespace
}  // namespace ambry
