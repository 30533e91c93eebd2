// Test helper: a connection strategy whose pools all reach the test server
// (the suite's database unless a descriptor names another one). Counts the
// handles it opens. Thread-safe: counters are atomic.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "ambry/db/connection_strategy.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/sqlx/server.h"
#include "testing/postgres.h"

namespace ambry::testing {

// A tenant name no other test (or repetition) of this process has used:
// the pool caches live for the whole process.
inline std::string uniqueTenant(std::string_view base) {
  static std::atomic<int> next{0};
  return std::string(base) + "-" + std::to_string(next++);
}

class TestStrategy : public DBConnectionStrategy {
 public:
  // conninfo: where every pool connects; a descriptor overrides dbname,
  // user and password when it gives them.
  explicit TestStrategy(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  lib::sql::sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view tenant) override {
    (void)tenant;
    return lib::sql::sqlx::Database{std::string(database), nullptr, "", ""};
  }
  std::string GetTargetServerClusterID() override { return "target-cluster"; }
  bool IsSingleTenant() override { return true; }
  lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view, const lib::sql::sqlx::Database& d) override {
    ++adminAsTenantOpened;
    return pool(d);
  }
  lib::sql::sqlx::DB OpenDB(const lib::sql::sqlx::Database& d) override {
    ++opened;
    return pool(d);
  }
  TenantDB OpenMigratedTenantDB(OperationType, std::string_view tenant) override {
    ++targetTenantOpened;
    return TenantDB(std::string(tenant), pool({}));
  }
  lib::sql::sqlx::DB OpenTargetDB(const lib::sql::sqlx::Database& d) override {
    ++targetOpened;
    return pool(d);
  }
  TenantDB OpenTenantDB(OperationType, std::string_view tenant) override {
    ++tenantOpened;
    return TenantDB(std::string(tenant), pool({}));
  }

  std::atomic<int> initialized{0}, opened{0}, targetOpened{0}, tenantOpened{0}, targetTenantOpened{0},
      adminAsTenantOpened{0};

 protected:
  lib::Error initialize() override {
    ++initialized;
    return {};
  }

 private:
  lib::sql::sqlx::DB pool(const lib::sql::sqlx::Database& d) const {
    std::string conninfo = conninfo_;
    if (!d.Database.empty()) conninfo += " dbname=" + d.Database;
    if (!d.User.empty()) conninfo += " user=" + d.User;
    if (!d.Password.empty()) conninfo += " password=" + d.Password;
    auto settings = lib::sql::pg::ParseConnString(conninfo);
    if (!settings.ok()) throw std::invalid_argument(settings.error().Message());
    return lib::sql::sqlx::FromSQLDB(
        lib::sql::pg::Pool::Open(std::make_shared<lib::sql::pg::SettingsConnector>(*settings)));
  }

  std::string conninfo_;
};

}  // namespace ambry::testing
