// Test fixture for the size and statistics readers: tenants are databases of
// the test server provisioned in place (single-tenant layout), and a tenant's
// reader may be pointed at another database, as a replica that lags behind.
// Not thread-safe: one per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/db/strategy_fixture_test.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/postgres.h"

namespace ambry::testing {

class ReaderMapStrategy : public TestStrategy {
 public:
  ReaderMapStrategy(std::string conninfo, bool singleTenant)
      : TestStrategy(std::move(conninfo)), singleTenant_(singleTenant) {}
  bool IsSingleTenant() override { return singleTenant_; }
  TenantDB OpenTenantDB(OperationType op, std::string_view tenant) override {
    std::string database(tenant);
    if (op == Read) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = readers_.find(database); it != readers_.end()) database = it->second;
    }
    return TenantDB(std::string(tenant), OpenDB(lib::sql::sqlx::Database{database, nullptr, "", ""}));
  }
  // Before the tenant's first use: its reader opens database instead.
  void SetReader(std::string_view tenant, std::string_view database) {
    std::lock_guard<std::mutex> lock(mu_);
    readers_[std::string(tenant)] = std::string(database);
  }

 private:
  const bool singleTenant_;
  std::mutex mu_;
  std::map<std::string, std::string> readers_;  // guarded by mu_
};

class StatsFixture : public PostgresTest {
 protected:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    ASSERT_TRUE(InitializeDBMigrations(lib::Context()).ok());
  }

  void SetUp() override {
    PostgresTest::SetUp();
    savedDb_ = cfg::Db;
    useStrategy(true);
    cfg::Db.ServiceUser = "";
    cfg::Db.ConnectRetries = 1;
    ASSERT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
  }
  void TearDown() override {
    for (const std::string& t : tenants_) {
      closeTenantDBPool(lib::Context(), t);
      (void)ExecAdmin("DROP DATABASE IF EXISTS " + quoted(t) + " WITH (FORCE)");
      (void)ExecAdmin("DROP ROLE IF EXISTS " + quoted(t + ".vyx"));
    }
    (void)adminDB()->SQLDB()->Close();
    cfg::Db = savedDb_;
  }

  void useStrategy(bool singleTenant) {
    strategy_ = std::make_shared<ReaderMapStrategy>(ConnInfo(), singleTenant);
    setConnectionStrategyInstance(strategy_);
  }

  static std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

  // Unique to this process: pool caches and databases outlive a test.
  static std::string tenantName(std::string_view what) {
    return "st" + std::to_string(getpid()) + "-" + uniqueTenant(what);
  }

  // A database dropped at teardown.
  std::string newDatabase(std::string name) {
    tenants_.push_back(name);
    EXPECT_EQ(ExecAdmin("CREATE DATABASE " + quoted(name)), "");
    return name;
  }
  // A database with the tenant layout: schema "tenant" and the catalog.
  std::string newTenant(std::string_view what) {
    const std::string t = tenantName(what);
    EXPECT_EQ(ExecAdmin("CREATE ROLE " + quoted(t + ".vyx")), "");
    newDatabase(t);
    auto created = isTenantCreated(lib::Context(), t);
    EXPECT_TRUE(created.ok() && *created) << t;
    return t;
  }

  static lib::Error exec(std::string_view tenant, const std::string& sql) {
    return DB(tenant, Write)->Exec(lib::Context(), lib::sql::sqlx::NewCommand("test", sql));
  }
  // The single column of each row, as text ("NULL" for null).
  static std::vector<std::string> column(std::string_view tenant, const std::string& sql) {
    std::vector<std::string> out;
    lib::Error err =
        DB(tenant, Write)->Select(lib::Context(), lib::sql::sqlx::NewCommand("test", sql),
                                  [&](lib::sql::pg::Rows& rows) {
                                    int64_t n = 0;
                                    while (rows.Next()) {
                                      std::optional<std::string> v;
                                      if (lib::Error e = lib::sql::sqlx::ScanRow(rows, v)) return std::pair{n, e};
                                      out.push_back(v.value_or("NULL"));
                                      ++n;
                                    }
                                    return std::pair{n, rows.Err()};
                                  });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }
  static int64_t number(std::string_view tenant, const std::string& sql) {
    const std::vector<std::string> v = column(tenant, sql);
    return v.size() == 1 ? std::stoll(v[0]) : -1;
  }

  std::shared_ptr<ReaderMapStrategy> strategy_;
  std::vector<std::string> tenants_;
  cfg::DbConfig savedDb_;
};

}  // namespace ambry::testing
