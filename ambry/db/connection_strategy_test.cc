#include "ambry/db/connection_strategy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "ambry/cfg/config.h"
#include "ambry/secrets/local.h"
#include "ambry/query/statement.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace sqlx = lib::sql::sqlx;
using namespace std::chrono_literals;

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
  connectionStrategyChooser chooser;
  std::vector<std::shared_ptr<DBConnectionStrategy>> installed;
  auto install = [&](std::shared_ptr<DBConnectionStrategy> s) { installed.push_back(std::move(s)); };
  chooser.Choose("Bogus", install);
  chooser.Choose("SingleTenantConnection", install);
  EXPECT_TRUE(installed.empty());
  EXPECT_EQ(log.count("Setting connection strategy"), 2u);
  auto unknown = log.withMessage("Unknown connection option");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(ambry::testing::LogCapture::text(unknown[0], "level"), "ERROR");
  EXPECT_EQ(ambry::testing::LogCapture::text(unknown[0], "Type"), "Bogus");
  EXPECT_EQ(ambry::testing::LogCapture::text(unknown[0], "error"), "Invalid Option");

  connectionStrategyChooser other;
  other.Choose("SingleTenantConnection", install);
  other.Choose("AmbryServiceConnection", install);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_TRUE(installed[0]->IsSingleTenant());
  EXPECT_EQ(std::get<JsonParam>(jsonParam("{}")).raw_bytes, false);
  connectionStrategyChooser third;
  third.Choose("AmbryServiceConnection", install);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_FALSE(installed[1]->IsSingleTenant());
  // The multi-tenant strategy binds documents as bytes.
  EXPECT_EQ(std::get<JsonParam>(jsonParam("{}")).raw_bytes, true);
  SetJsonParamsAsText(true);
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
    EXPECT_EXIT(
        {
          SingleTenantConnectionStrategy s;
          s.Initialize();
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
    int idle, open;
  } cases[] = {
      {"plain server", "", false, false, false, "db.example", "", "", 0, 0},
      {"cluster found by discovery", "c1", false, false, false, "", "", "c1", 0, 0},
      {"proxy ignores the cluster", "c1", true, false, false, "rw.proxy", "ro.proxy", "", 0, 0},
      {"custom pool", "", false, false, true, "db.example", "", "", 2, 5},
      {"connection info logging keeps no idle", "", false, true, true, "db.example", "", "", -1, 0},
  };
  for (const Case& c : cases) {
    cfg::Feature.UseRDSProxy = c.proxy;
    cfg::Feature.LogDBConnectionInfo = c.logInfo;
    cfg::Feature.UseCustomConnectionPoolConfig = c.custom;
    auto s = buildDBServer(c.clusterID);
    EXPECT_EQ(s->Primary, c.primary) << c.name;
    EXPECT_EQ(s->Replica, c.replica) << c.name;
    EXPECT_EQ(s->ClusterID, c.wantCluster) << c.name;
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
    EXPECT_EQ(s->LockTimeout, 0s);
  }
}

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

CloudSessionFactory fakeSessions(int* made) {
  return [made]() -> lib::Result<std::shared_ptr<lib::sql::secrets::CloudSession>> {
    ++*made;
    return std::shared_ptr<lib::sql::secrets::CloudSession>(std::make_shared<FakeSession>());
  };
}

TEST(MultiTenantStrategyTest, InitializeBuildsOnce) {
  ConfigScope scope;
  cfg::Cluster.ID = "src";
  cfg::Cluster.TargetID = "dst";
  cfg::Feature.MultiClusters = false;
  int made = 0;
  AmbryServiceConnectionStrategy s(fakeSessions(&made));
  s.Initialize();
  auto server = s.dbServer();
  s.Initialize();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(s.dbServer(), server);
  EXPECT_EQ(server->ClusterID, "src");
  EXPECT_EQ(s.targetDBServer(), nullptr);
  EXPECT_EQ(s.GetTargetServerClusterID(), "");
  EXPECT_FALSE(s.IsSingleTenant());
  cfg::Feature.MultiClusters = true;
  s.Initialize();
  EXPECT_EQ(s.GetTargetServerClusterID(), "dst");

  AmbryServiceConnectionStrategy noSession;
  EXPECT_THROW(noSession.Initialize(), lib::Error);
}

TEST(MultiTenantStrategyTest, TenantRolesAndCredentialHosts) {
  ConfigScope scope;
  ambry::testing::LogCapture log;
  lib::observability::logging::SetGlobalLogger(log.logger());
  cfg::Db.Host = "db.example";
  cfg::Db.RDSProxyReadWrite = "rw.proxy";
  cfg::Db.RDSProxyReadOnly = "";
  cfg::Feature.UseRDSProxy = true;
  cfg::LocalSecrets = false;
  int made = 0;
  AmbryServiceConnectionStrategy s(fakeSessions(&made));
  s.Initialize();
  sqlx::Database d = s.createTenantDatabaseForOperation("acme", "acme", *s.dbServer(), Read);
  EXPECT_EQ(d.User, "ambry_tenant_acme");
  EXPECT_EQ(d.Database, "acme");
  EXPECT_EQ(d.Password, "");
  EXPECT_NE(d.CredsFetcher, nullptr);
  (void)s.createTenantDatabaseForOperation("acme", "acme", *s.dbServer(), static_cast<OperationType>(2));
  cfg::Feature.UseRDSProxy = false;
  (void)s.createTenantDatabaseForOperation("acme", "acme", *s.dbServer(), Write);
  auto lines = log.withMessage("Connecting to tenant DB using IAM Role credential");
  ASSERT_EQ(lines.size(), 3u);
  // An empty read-only proxy endpoint: tokens for readers are for the read-write one.
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[0], "host"), "rw.proxy");
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[0], "operation"), "Read");
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[1], "operation"), "");
  EXPECT_EQ(ambry::testing::LogCapture::text(lines[2], "host"), "db.example");

  cfg::LocalSecrets = true;
  sqlx::Database local = s.CreateTenantDatabase("acme", "acme");
  EXPECT_NE(dynamic_cast<secrets::RefreshableFetcher*>(local.CredsFetcher.get()), nullptr);
  lib::observability::logging::SetGlobalLogger(lib::observability::logging::NewNoOp());
}

}  // namespace
}  // namespace ambry
