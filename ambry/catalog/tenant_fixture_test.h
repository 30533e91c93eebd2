// Test support for provisioning real tenants on the test cluster: a
// connection strategy of either kind that logs the service and root users
// in over TCP with the cluster's generated passwords and every tenant role
// over the cluster's Unix socket (local trust: tenant roles never get a
// password), and a fixture that makes and removes such tenants.
// Not thread-safe: one fixture per test; the strategy itself may be used
// from many threads.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ambry/awsx/session.h"
#include "ambry/catalog/tenants.h"
#include "ambry/cfg/config.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "ambry/secrets/local.h"
#include "lib/aws/protocols.h"
#include "lib/runtime/fake_clock.h"
#include "lib/runtime/runtime.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "testing/postgres.h"
#include "testing/standins.h"

namespace ambry::testing {

inline std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A libpq key/value value, quoted.
inline std::string pgValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The object-store stand-in as the process environment's endpoint, as a
// deployed service would find its endpoint.
inline void useObjectStoreStandIn() {
  const std::string s3 = StandInURL("S3");
  ::setenv("AWS_ENDPOINT_URL", s3.c_str(), 1);
  ::setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
}

// A snapshot bucket of its own on the stand-in: sets the cluster
// configuration the bucket name is made of (the caller restores it).
class SnapshotBucket {
 public:
  SnapshotBucket() {
    useObjectStoreStandIn();
    static std::atomic<int> next{0};
    cfg::Cluster.ID = "snap" + std::to_string(getpid()) + "x" + std::to_string(next++);
    cfg::Cluster.Region = "us-west-2";
    cfg::Cluster.CellEnv = "test";
    auto session = awsx::NewAWSSession(cfg::Cluster.Region);
    if (!session.ok()) throw std::runtime_error(session.error().Message());
    s3_ = awsx::NewS3(*session);
  }

  std::string Name() const { return awsx::GetBucketName(); }
  // Makes the bucket with one small object per key.
  void Create(const std::vector<std::string>& keys) {
    send("", "CreateBucket");
    for (const std::string& k : keys) send(k, "PutObject");
  }
  // Every key, sorted.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    lib::Error e = s3_->ListAllObjects(lib::Context(), Name(), "", [&](const lib::aws::ListObjectsPage& p) {
      for (const auto& o : p.Contents) out.push_back(o.Key);
      return lib::Error();
    });
    EXPECT_FALSE(e) << e.Message();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void send(const std::string& key, const char* op) {
    lib::http::ClientRequest r;
    r.method = "PUT";
    r.url = *s3_->ObjectURL(Name(), key);
    if (key.empty()) r.url.pop_back();
    if (!key.empty()) r.body = "x";
    auto got = s3_->session()->Send({&lib::aws::kS3, op}, r);
    ASSERT_TRUE(got.ok()) << key << ": " << got.error().Message();
  }

  std::shared_ptr<lib::aws::S3Client> s3_;
};

class ProvisioningStrategy : public DBConnectionStrategy {
 public:
  explicit ProvisioningStrategy(bool singleTenant) : singleTenant_(singleTenant) {}

  lib::sql::sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view tenant) override {
    return lib::sql::sqlx::Database{std::string(database), nullptr, secrets::GetTenantDBOwner(tenant, singleTenant_),
                                    ""};
  }
  std::string GetTargetServerClusterID() override { return ""; }
  bool IsSingleTenant() override { return singleTenant_; }
  lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view, const lib::sql::sqlx::Database& d) override {
    return socketPool(d.Database, d.User);
  }
  // The service and root users: over TCP with their passwords.
  lib::sql::sqlx::DB OpenDB(const lib::sql::sqlx::Database& d) override {
    const ServerSettings s = Settings();
    return pool("host=" + pgValue(s.host) + " port=" + pgValue(s.port) + " dbname=" + pgValue(d.Database) +
                " user=" + pgValue(d.User) + " password=" + pgValue(d.Password));
  }
  TenantDB OpenMigratedTenantDB(OperationType op, std::string_view tenant) override { return OpenTenantDB(op, tenant); }
  lib::sql::sqlx::DB OpenTargetDB(const lib::sql::sqlx::Database& d) override { return OpenDB(d); }
  TenantDB OpenTenantDB(OperationType, std::string_view tenant) override {
    return TenantDB(std::string(tenant), socketPool(tenant, secrets::GetTenantDBOwner(tenant, singleTenant_)));
  }

  // Over the Unix socket, without password.
  static std::string socketConnInfo(std::string_view database, std::string_view user) {
    return "host=" + pgValue(envOrEmpty("AMBRY_TEST_PG_SOCKET_DIR")) + " port=" + pgValue(Settings().port) +
           " dbname=" + pgValue(database) + " user=" + pgValue(user) + " connect_timeout=10";
  }

 protected:
  lib::Error initialize() override { return {}; }

 private:
  static lib::sql::sqlx::DB socketPool(std::string_view database, std::string_view user) {
    return pool(socketConnInfo(database, user));
  }
  static lib::sql::sqlx::DB pool(const std::string& conninfo) {
    auto settings = lib::sql::pg::ParseConnString(conninfo);
    if (!settings.ok()) throw std::invalid_argument(settings.error().Message());
    return lib::sql::sqlx::FromSQLDB(
        lib::sql::pg::Pool::Open(std::make_shared<lib::sql::pg::SettingsConnector>(*settings)));
  }

  const bool singleTenant_;
};

// Rows of a query, each as its columns' texts joined by "|" (NULL for null),
// or the connection or query failure as the only line ("ERROR: ...").
inline std::vector<std::string> queryRows(const std::string& conninfo, const std::string& sql) {
  std::vector<std::string> out;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    out.push_back(std::string("ERROR: ") + PQerrorMessage(conn));
    PQfinish(conn);
    return out;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_TUPLES_OK) {
    out.push_back(std::string("ERROR: ") + PQresultErrorMessage(res));
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::string line;
      for (int c = 0; c < PQnfields(res); ++c) {
        if (c > 0) line += '|';
        line += PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c);
      }
      out.push_back(std::move(line));
    }
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

// The server's catalogs as the superuser, on database "postgres" (never on a
// tenant's database: a superuser session there keeps deletion from ending
// the sessions).
inline std::vector<std::string> serverRows(const std::string& sql) {
  const ServerSettings s = Settings();
  return queryRows("host=" + pgValue(s.host) + " port=" + pgValue(s.port) + " dbname=postgres user=" +
                       pgValue(s.user) + " password=" + pgValue(s.password) + " connect_timeout=10",
                   sql);
}

// Tenants provisioned as the service does it, under either strategy. Time
// runs on a fake clock that jumps through sleeps (the deletion's wait), and
// background tasks run on the fixture's runtime: stopRuntime() joins them.
class TenantFixture : public PostgresTest {
 public:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    ASSERT_TRUE(InitializeDBMigrations(lib::Context()).ok());
  }

 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    savedDb_ = cfg::Db;
    savedFeature_ = cfg::Feature;
    savedCluster_ = cfg::Cluster;
    cfg::Db.ServiceUser = envOrEmpty("AMBRY_TEST_PG_SERVICE_USER");
    cfg::Db.ServicePassword = envOrEmpty("AMBRY_TEST_PG_SERVICE_PASSWORD");
    cfg::Db.RootUser = envOrEmpty("AMBRY_TEST_PG_ROOT_USER");
    cfg::Db.RootPassword = envOrEmpty("AMBRY_TEST_PG_ROOT_PASSWORD");
    ASSERT_FALSE(cfg::Db.ServiceUser.empty()) << "run scripts/pg-cluster start: it makes the service roles";
    ASSERT_FALSE(envOrEmpty("AMBRY_TEST_PG_SOCKET_DIR").empty());
    cfg::Db.ConnectRetries = 1;
    // Deletions start snapshot removals: they reach the object-store
    // stand-in, never a real endpoint.
    useObjectStoreStandIn();
    clock_->SetAutoAdvance(true);
    useStrategy(false);
  }
  void TearDown() override {
    stopRuntime();
    for (const std::string& t : tenants_) {
      closeTenantDBPool(lib::Context(), t);
      (void)ExecAdmin("DROP DATABASE IF EXISTS \"" + t + "\" WITH (FORCE)");
      for (bool single : {false, true}) (void)ExecAdmin("DROP ROLE IF EXISTS \"" + secrets::GetTenantDBOwner(t, single) + "\"");
    }
    if (auto db = adminDB()) (void)db->SQLDB()->Close();
    setConnectionStrategyInstance(std::make_shared<AmbryServiceConnectionStrategy>());
    cfg::Db = savedDb_;
    cfg::Feature = savedFeature_;
    cfg::Cluster = savedCluster_;
  }

  // Installs a strategy of that kind and reconnects the service pool.
  void useStrategy(bool singleTenant) {
    singleTenant_ = singleTenant;
    setConnectionStrategyInstance(std::make_shared<ProvisioningStrategy>(singleTenant));
    if (auto db = adminDB()) (void)db->SQLDB()->Close();
    ASSERT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
  }

  // A valid tenant name no other test or process uses; removed at teardown.
  std::string newTenantName(std::string_view what) {
    static std::atomic<int> next{0};
    std::string t = "p" + std::to_string(getpid()) + "-" + std::string(what) + std::to_string(next++);
    tenants_.push_back(t);
    return t;
  }
  std::string createdTenant(std::string_view what) {
    std::string t = newTenantName(what);
    lib::Error err = CreateTenant(ctx(), t);
    EXPECT_TRUE(err.ok()) << t << ": " << err.Message();
    return t;
  }

  // A request context on the fixture's runtime.
  lib::Context ctx(const lib::Context& parent = lib::Context()) { return lib::runtime::WithRuntime(parent, rt_); }
  void stopRuntime() { rt_.Stop(); }

  std::string owner(std::string_view tenant) const { return secrets::GetTenantDBOwner(tenant, singleTenant_); }
  // The tenant's database read as the tenant's own role.
  std::vector<std::string> tenantRows(std::string_view tenant, const std::string& sql) const {
    return queryRows(ProvisioningStrategy::socketConnInfo(tenant, owner(tenant)), sql);
  }

  bool roleExists(std::string_view role) {
    return serverRows("SELECT 1 FROM pg_roles WHERE rolname = '" + std::string(role) + "'") ==
           std::vector<std::string>{"1"};
  }
  bool databaseExists(std::string_view db) {
    return serverRows("SELECT 1 FROM pg_database WHERE datname = '" + std::string(db) + "'") ==
           std::vector<std::string>{"1"};
  }

  // What a provisioned tenant looks like on the server.
  void expectProvisioned(const std::string& t) {
    const std::string role = owner(t);
    EXPECT_EQ(serverRows("SELECT rolcreatedb, rolsuper, rolcreaterole, rolinherit, rolcanlogin FROM pg_roles "
                         "WHERE rolname = '" + role + "'"),
              (std::vector<std::string>{"t|f|f|t|t"}));
    EXPECT_EQ(serverRows("SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = '" + role + "'"),
              (std::vector<std::string>{"t"}));
    EXPECT_EQ(serverRows("SELECT g.rolname FROM pg_auth_members m JOIN pg_roles g ON g.oid = m.roleid "
                         "JOIN pg_roles u ON u.oid = m.member WHERE u.rolname = '" + role + "'"),
              (std::vector<std::string>{"rds_iam"}));
    EXPECT_EQ(serverRows("SELECT pg_get_userbyid(datdba), datcollate, datctype FROM pg_database WHERE datname = '" +
                         t + "'"),
              (std::vector<std::string>{role + "|C|C"}));
    EXPECT_EQ(tenantRows(t, "SELECT schema_owner FROM information_schema.schemata WHERE schema_name = 'tenant'"),
              (std::vector<std::string>{role}));
    EXPECT_EQ(tenantRows(t, "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                            "ORDER BY table_name"),
              (std::vector<std::string>{"collections", "goose_db_version", "indexes"}));
    EXPECT_EQ(tenantRows(t, "SELECT conname FROM pg_constraint WHERE conrelid = 'public.indexes'::regclass "
                            "AND contype IN ('u', 'f') ORDER BY conname"),
              (std::vector<std::string>{"collection_name_fkey", "name_collection_uniqueness"}));
    EXPECT_EQ(tenantRows(t, "SELECT max(version_id) FROM goose_db_version"), (std::vector<std::string>{"7"}));
  }

  bool singleTenant_ = false;
  std::vector<std::string> tenants_;
  std::shared_ptr<lib::runtime::FakeClock> clock_ = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt_{clock_};
  cfg::DbConfig savedDb_;
  cfg::FeatureConfig savedFeature_;
  cfg::ClusterConfig savedCluster_;
};

}  // namespace ambry::testing
