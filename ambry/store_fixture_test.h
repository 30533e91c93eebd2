// Test fixture of the record store against the test server: every tenant is
// a real database of its own, provisioned as the catalog does on first use,
// with collections made as the catalog makes them (table, catalog row,
// optional indexes) and records written with plain SQL.
// Not thread-safe: one test at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/limiter.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/db/strategy_fixture_test.h"
#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_text.h"
#include "lib/sql/sqlx/command.h"
#include "testing/postgres.h"

namespace ambry::testing {

// Opens each tenant's handles on the database of the tenant's name; the
// reader handles of a tenant listed in readers go to that other database.
class TenantDatabaseStrategy : public TestStrategy {
 public:
  explicit TenantDatabaseStrategy(std::string conninfo) : TestStrategy(std::move(conninfo)) {}
  TenantDB OpenTenantDB(OperationType op, std::string_view tenant) override {
    std::string database(tenant);
    if (auto r = readers.find(database); op == Read && r != readers.end()) database = r->second;
    return TenantDB(std::string(tenant), OpenDB(lib::sql::sqlx::Database{database, nullptr, "", ""}));
  }
  std::map<std::string, std::string> readers;  // set before the tenant is first used
};

class StoreTest : public PostgresTest {
 protected:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    ASSERT_TRUE(InitializeDBMigrations(lib::Context()).ok());
  }

  void SetUp() override {
    PostgresTest::SetUp();
    savedDb_ = cfg::Db;
    savedFeature_ = cfg::Feature;
    savedReadAfterWrite_ = cfg::ReadAfterWriteConsistency;
    // The store's reads and writes are not limited here.
    savedLimiter_ = tenantLimiterStrategy();
    setTenantLimiterStrategy(std::make_shared<sTenantLimiter>());
    strategy_ = std::make_shared<TenantDatabaseStrategy>(ConnInfo());
    setConnectionStrategyInstance(strategy_);
    cfg::Db.ServiceUser = "";
    cfg::Db.ConnectRetries = 1;
    ASSERT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
  }

  void TearDown() override {
    for (const std::string& t : tenants_) {
      closeTenantDBPool(lib::Context(), t);
      (void)ExecAdmin("DROP DATABASE IF EXISTS " + QuoteIdentifier(t) + " WITH (FORCE)");
      (void)ExecAdmin("DROP ROLE IF EXISTS " + QuoteIdentifier(t + ".vyx"));
    }
    (void)adminDB()->SQLDB()->Close();
    cfg::Db = savedDb_;
    cfg::Feature = savedFeature_;
    cfg::ReadAfterWriteConsistency = savedReadAfterWrite_;
    setTenantLimiterStrategy(savedLimiter_);
  }

  // A provisioned tenant database of a name no other test has used.
  std::string newTenant(std::string_view what) {
    std::string t = "rs" + std::to_string(getpid()) + "-" + uniqueTenant(what);
    tenants_.push_back(t);
    EXPECT_EQ(ExecAdmin("CREATE ROLE " + QuoteIdentifier(t + ".vyx")), "");
    EXPECT_EQ(ExecAdmin("CREATE DATABASE " + QuoteIdentifier(t)), "");
    auto created = isTenantCreated(lib::Context(), t);
    EXPECT_TRUE(created.ok() && *created) << t;
    return t;
  }

  static lib::Error exec(std::string_view tenant, const lib::sql::sqlx::Command& cmd) {
    return DB(tenant, Write)->Exec(lib::Context(), cmd);
  }

  // The collection's table and catalog row; each listed field gets a logical
  // index with b-tree, text and GIN physical indexes, as the catalog makes them.
  static void createCollection(std::string_view tenant, std::string_view collection,
                               const std::vector<std::string>& indexedFields = {}) {
    const std::string table = HashedCollectionName(collection);
    lib::sql::sqlx::CommandSet set = lib::sql::sqlx::NewCommandSet("createCollection", 8);
    set.AddCommand(NewCreateTable("tenant", table));
    set.AddCommand(lib::sql::sqlx::NewCommand("insertCollectionResource",
                                              "INSERT INTO collections VALUES($1, $2) ON CONFLICT DO NOTHING",
                                              collection, table));
    ASSERT_TRUE(createCollectionInternal(collection, set).ok());
    for (const std::string& field : indexedFields) {
      IndexDefinition d{"by_" + field, std::string(collection), "tenant", {}, {{field, "ASC"}}};
      const std::string h = HashedIndexName(collection, d.Name);
      const std::pair<std::string, std::pair<IndexType, RHSKind>> forms[] = {
          {h, {BtreeIndex, RHSNone}}, {h + ":s", {BtreeIndex, RHSString}}, {h + ":gin", {GinIndex, RHSNone}}};
      for (const auto& [name, form] : forms) {
        auto cmd = NewCreateIndex("tenant", table, name, d.Fields, form.first, form.second);
        ASSERT_TRUE(cmd.ok());
        set.AddCommand(std::move(*cmd));
        d.PhysicalIndexes.push_back(name);
      }
      set.AddCommand(NewInsertIndexResourceEntry(d.Name, collection, d.PhysicalIndexes, MarshalIndexDefinition(d)));
    }
    lib::Error err = DB(tenant, Write)->Commit(lib::Context(), set);
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  struct Doc {
    std::string owner;
    std::string key;
    std::string json;
  };
  static void insert(std::string_view tenant, std::string_view collection, const std::vector<Doc>& docs) {
    for (const Doc& d : docs) {
      lib::Error err = exec(tenant, lib::sql::sqlx::NewCommand(
                                        "t",
                                        "INSERT INTO tenant." + QuoteIdentifier(HashedCollectionName(collection)) +
                                            " (_user, _key, _doc) VALUES ($1, $2, $3::jsonb)",
                                        d.owner, d.key, d.json));
      ASSERT_TRUE(err.ok()) << err.Message() << " " << d.json;
    }
  }

  static std::string codeOf(const lib::Error& err) {
    const auto* e = errors::AsAmbryError(err);
    return e ? e->Code().String() : err.Message();
  }

  std::shared_ptr<TenantDatabaseStrategy> strategy_;
  std::vector<std::string> tenants_;
  cfg::DbConfig savedDb_;
  cfg::FeatureConfig savedFeature_;
  cfg::ReadAfterWriteConsistencyConfig savedReadAfterWrite_;
  std::shared_ptr<limiterStrategy> savedLimiter_;
};

}  // namespace ambry::testing
