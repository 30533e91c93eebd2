// Test helper for the record store: one provisioned tenant database per
// suite on the test server, reached through a connection strategy that
// opens the tenant's pools on that database, and a fresh collection per
// test. Not thread-safe: set up by the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/limiter.h"
#include "ambry/cfg/config.h"
#include "ambry/db/pools.h"
#include "ambry/db/strategy_fixture_test.h"
#include "ambry/errors/ambry_error.h"
#include "lib/sql/sqlx/scan.h"
#include "testing/postgres.h"

namespace ambry::testing {

// Opens a tenant's pool on the database that carries the tenant's own name, whatever the operation
// type, so reads and writes reach the same data.
class CollectionTenantStrategy : public TestStrategy {
 public:
  using TestStrategy::TestStrategy;
  TenantDB OpenTenantDB(OperationType, std::string_view tenant) override {
    return TenantDB(std::string(tenant), OpenDB(lib::sql::sqlx::Database{std::string(tenant), nullptr, "", ""}));
  }
};

// Holds the suite's shared tenant and the global settings it replaces. SetUpTestSuite saves the
// settings, connects and creates the tenant; tests make collections with newCollection and inspect
// them through query and its wrappers; TearDownTestSuite drops the tenant and puts the saved
// settings back. A test may change cfg::Feature and the limiter, since TearDown resets both.
class CollectionTest : public PostgresTest {
 public:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    ASSERT_TRUE(InitializeDBMigrations(lib::Context()).ok());
    // Copied before the lines below change cfg::Db and the limiter; a later copy would restore the
    // test's values.
    saved_ = new Saved{cfg::Db, cfg::Feature, tenantLimiterStrategy()};
    setConnectionStrategyInstance(std::make_shared<CollectionTenantStrategy>(ConnInfo()));
    cfg::Db.ServiceUser = "";
    cfg::Db.ConnectRetries = 1;
    ASSERT_TRUE(ServiceDatabaseConnect(lib::Context()).ok());
    setTenantLimiterStrategy(std::make_shared<sTenantLimiter>());
    // The process id keeps test processes that share the server apart.
    tenant_ = new std::string("store" + std::to_string(getpid()) + "-" + uniqueTenant("t"));
    ASSERT_EQ(ExecAdmin("CREATE ROLE " + quoted(*tenant_ + ".vyx")), "");
    ASSERT_EQ(ExecAdmin("CREATE DATABASE " + quoted(*tenant_)), "");
    auto created = isTenantCreated(lib::Context(), *tenant_);
    ASSERT_TRUE(created.ok() && *created);
  }
  static void TearDownTestSuite() {
    // A failed ASSERT leaves SetUpTestSuite early, so tenant_ and saved_ may each still be null
    // here.
    if (tenant_ != nullptr) {
      // PostgreSQL will not drop a database that is in use, so the pool is closed first and FORCE
      // ends sessions still left. The role goes after the database, because a role that objects
      // depend on cannot be dropped. Results are ignored so that the rest of the clean-up still
      // runs.
      closeTenantDBPool(lib::Context(), *tenant_);
      (void)ExecAdmin("DROP DATABASE IF EXISTS " + quoted(*tenant_) + " WITH (FORCE)");
      (void)ExecAdmin("DROP ROLE IF EXISTS " + quoted(*tenant_ + ".vyx"));
      delete tenant_;
      // The statics are shared by the suites built on this fixture; null keeps a later tear-down
      // from using the freed string.
      tenant_ = nullptr;
    }
    if (auto db = adminDB()) (void)db->SQLDB()->Close();
    if (saved_ != nullptr) {
      setTenantLimiterStrategy(saved_->limiter);
      cfg::Db = saved_->db;
      cfg::Feature = saved_->feature;
      delete saved_;
      saved_ = nullptr;
    }
    PostgresTest::TearDownTestSuite();
  }

  void SetUp() override {
    PostgresTest::SetUp();
    feature_ = cfg::Feature;
  }
  void TearDown() override {
    cfg::Feature = feature_;
    // A fresh limiter of the suite's kind; the one from before the suite returns in
    // TearDownTestSuite.
    setTenantLimiterStrategy(std::make_shared<sTenantLimiter>());
  }

  static const std::string& tenant() { return *tenant_; }

  // A new collection (table and catalog row) with a name no other test used.
  static std::string newCollection(std::string_view what) {
    std::string c = uniqueTenant(what);
    const std::string table = HashedCollectionName(c);
    lib::sql::sqlx::CommandSet set = lib::sql::sqlx::NewCommandSet("createCollection", 2);
    set.AddCommand(NewCreateTable("tenant", table));
    set.AddCommand(lib::sql::sqlx::NewCommand("insertCollectionResource", "INSERT INTO collections VALUES($1, $2)", c,
                                              table));
    lib::Error err = DB(tenant(), Write)->Commit(lib::Context(), set);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the name is
    // returned even after a failure.
    EXPECT_TRUE(err.ok()) << err.Message();
    return c;
  }

  static lib::Error exec(const std::string& sql) {
    return DB(tenant(), Write)->Exec(lib::Context(), lib::sql::sqlx::Command("t", sql));
  }
  // The text columns of each row, joined by "|" (NULL as "NULL").
  static std::vector<std::string> query(const std::string& sql) {
    std::vector<std::string> out;
    lib::Error err = DB(tenant(), Write)->Select(lib::Context(), lib::sql::sqlx::Command("t", sql),
                                                 [&](lib::sql::pg::Rows& rows) {
                                                   int64_t n = 0;
                                                   while (rows.Next()) {
                                                     std::string line;
                                                     for (int c = 0; c < rows.ColumnCount(); ++c) {
                                                       if (c > 0) line += '|';
                                                       // A row of a, NULL and 3 becomes "a|NULL|3"; the
                                                       // text NULL looks the same as a null column.
                                                       line += rows.IsNull(c) ? "NULL" : std::string(rows.Text(c));
                                                     }
                                                     out.push_back(std::move(line));
                                                     ++n;
                                                   }
                                                   return std::pair{n, rows.Err()};
                                                 });
    EXPECT_TRUE(err.ok()) << sql << ": " << err.Message();
    return out;
  }
  // "owner|key|document|version" of every record, by owner and key.
  static std::vector<std::string> records(std::string_view collection) {
    // Without ORDER BY the row order is undefined and comparisons could fail at random.
    return query("SELECT _user, _key, _doc::text, _version FROM tenant." + quoted(HashedCollectionName(collection)) +
                 " ORDER BY _user, _key");
  }
  static int64_t countRecords(std::string_view collection) {
    auto r = query("SELECT count(*) FROM tenant." + quoted(HashedCollectionName(collection)));
    // count(*) yields one row on success, so -1 stands for a failed query.
    return r.empty() ? -1 : std::stoll(r[0]);
  }
  static std::string lastModified(std::string_view collection) {
    // The name goes into the literal unescaped, so it must not contain a single quote.
    auto r = query("SELECT last_modified_time FROM collections WHERE name = '" + std::string(collection) + "'");
    return r.empty() ? "" : r[0];
  }

  static std::string codeOf(const lib::Error& err) {
    if (err.ok()) return "";
    const auto* e = errors::AsAmbryError(err);
    // The angle brackets mark an error without an Ambry code, so its message can't be mistaken for
    // a code.
    return e ? e->Code().String() : "<" + err.Message() + ">";
  }
  // Keeps the hyphen, dot and case of names intact in SQL; the name must not contain a double
  // quote.
  static std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

 private:
  struct Saved {
    cfg::DbConfig db;
    cfg::FeatureConfig feature;
    std::shared_ptr<limiterStrategy> limiter;
  };
  cfg::FeatureConfig feature_;
  static inline std::string* tenant_ = nullptr;
  static inline Saved* saved_ = nullptr;
};

}  // namespace ambry::testing
