// The database a benchmark runs against: the server from AMBRY_TEST_PG_HOST,
// _PORT, _USER, _PASSWORD, a database of its own made and seeded on first use
// and dropped at exit. Not thread-safe: set up before the timed loops.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambry/catalog/catalog_commands.h"
#include "ambry/catalog/hashed_names.h"
#include "ambry/catalog/limiter.h"
#include "ambry/db/connection_strategy.h"
#include "ambry/db/pools.h"
#include "ambry/query/sql_text.h"
#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"

namespace bench {

// Creates a PostgreSQL database for this process, lets the caller seed one collection table in it,
// and installs a connection strategy that sends the service's handles there. Setup and teardown
// use raw libpq connections while the service gets pools, and both take their parameters from the
// same settings, where an unset or empty variable means the default. The order matters: database,
// schema, table, seed, vacuum, strategy, then the first tenant handle; teardown closes the
// tenant's pool before dropping the database.
inline std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

inline lib::sql::pg::Settings settings(const std::string& dbname) {
  return {{"host", env("AMBRY_TEST_PG_HOST", "127.0.0.1")},
          {"port", env("AMBRY_TEST_PG_PORT", "5432")},
          {"user", env("AMBRY_TEST_PG_USER", "postgres")},
          {"password", env("AMBRY_TEST_PG_PASSWORD", "")},
          {"dbname", dbname}};
}

// The caller owns the result and must pass it to PQfinish even when the connection failed. The
// arrays point into the strings of s, which therefore has to live until the call returns.
inline PGconn* connect(const std::string& dbname) {
  const lib::sql::pg::Settings s = settings(dbname);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : s) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq finds the end of the parameters by a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keys.data(), values.data(), 0);
}

// Accepts statements with or without rows. A null result from PQexec counts as a fatal error, so a
// lost connection also gives false.
inline bool run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// Every tenant handle opens a pool on the benchmark's database.
class BenchStrategy : public ambry::DBConnectionStrategy {
 public:
  explicit BenchStrategy(std::string dbname) : dbname_(std::move(dbname)) {}
  lib::sql::sqlx::Database CreateTenantDatabase(std::string_view database, std::string_view) override {
    return lib::sql::sqlx::Database{std::string(database), nullptr, "", ""};
  }
  std::string GetTargetServerClusterID() override { return "bench"; }
  lib::Error initialize() override { return lib::Error(); }
  bool IsSingleTenant() override { return true; }
  lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view, const lib::sql::sqlx::Database&) override { return open(); }
  lib::sql::sqlx::DB OpenDB(const lib::sql::sqlx::Database&) override { return open(); }
  // The tenant name only labels the handle; every tenant reaches the same database.
  ambry::TenantDB OpenMigratedTenantDB(ambry::OperationType, std::string_view tenant) override {
    return ambry::TenantDB(std::string(tenant), open());
  }
  lib::sql::sqlx::DB OpenTargetDB(const lib::sql::sqlx::Database&) override { return open(); }
  ambry::TenantDB OpenTenantDB(ambry::OperationType, std::string_view tenant) override {
    return ambry::TenantDB(std::string(tenant), open());
  }

 private:
  // Each call opens a new pool; nothing is cached here.
  lib::sql::sqlx::DB open() const {
    return lib::sql::sqlx::FromSQLDB(
        lib::sql::pg::Pool::Open(std::make_shared<lib::sql::pg::SettingsConnector>(settings(dbname_))));
  }
  std::string dbname_;
};

// About 1 KB of JSON per record.
inline std::string document(int i) {
  // The number appears twice: document(7) has "record-7" and "n": 7. The cursor export benchmark
  // cuts document(0) at these two places, so keep their spelling and the single digit.
  std::string doc = R"({"name": "record-)" + std::to_string(i) + R"(", "n": )" + std::to_string(i) +
                    R"(, "active": true, "tags": ["alpha", "beta", "gamma"], "address": {"city": "Springfield", )"
                    R"("street": "Evergreen Terrace", "number": 742}, "text": ")";
  while (doc.size() < 1000) doc += "lorem ipsum dolor sit amet ";
  // The filler is 27 characters long, so the loop stops at 1000 to 1026 and these two closing
  // characters make it 1002 to 1028.
  doc += R"("})";
  return doc;
}

// Inserts records 0..count-1 one by one: key "key<i>", the owner from
// owner(i), document(i).
inline bool insertRecords(PGconn* c, const std::string& table, int count,
                          const std::function<std::string(int)>& owner) {
  // A count of zero gives true. The first failed insert ends the loop, and rows already inserted
  // stay.
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) {
    const std::string doc = document(i);
    const std::string user = owner(i);
    const std::string key = "key" + std::to_string(i);
    // Pointers into this iteration's strings, sent as text; the server converts the document to
    // the column's type.
    const char* params[] = {user.c_str(), key.c_str(), doc.c_str()};
    PGresult* r = PQexecParams(c, ("INSERT INTO " + table + " (_user, _key, _doc) VALUES ($1, $2, $3)").c_str(), 3,
                               nullptr, params, nullptr, nullptr, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  return ok;
}

// The benchmark's database with one collection, filled by seed(c, table),
// served for tenant; dropped when the object goes.
struct Database {
  using Seed = std::function<bool(PGconn* c, const std::string& table)>;

  std::string tenant;
  // The process id keeps concurrent benchmark processes apart, but two of these objects alive in
  // one process would collide. The name needs no quoting in SQL.
  std::string dbname = "ambry_bench_" + std::to_string(getpid());
  std::string table;
  // Turns true only when every setup step has succeeded; check it before measuring.
  bool ok = false;

  Database(std::string tenant_name, const std::string& collection, const Seed& seed)
      : tenant(std::move(tenant_name)),
        table("tenant." + ambry::QuoteIdentifier(ambry::HashedCollectionName(collection))) {
    // CREATE DATABASE needs a connection to a database that already exists.
    PGconn* admin = connect("postgres");
    if (PQstatus(admin) != CONNECTION_OK || !run(admin, "CREATE DATABASE " + dbname)) {
      std::fprintf(stderr, "%s", PQerrorMessage(admin));
      PQfinish(admin);
      return;
    }
    PQfinish(admin);
    PGconn* c = connect(dbname);
    ok = run(c, "CREATE SCHEMA tenant") &&
         run(c, ambry::NewCreateTable("tenant", ambry::HashedCollectionName(collection)).Query);
    ok = ok && seed(c, table);
    // VACUUM cannot run inside a transaction block, so the seed must leave none open. It gives the
    // planner fresh statistics before anything is timed.
    ok = ok && run(c, "VACUUM ANALYZE " + table);
    PQfinish(c);
    ambry::setConnectionStrategyInstance(std::make_shared<BenchStrategy>(dbname));
    // No rate or storage limits: the benchmarks measure the road, not the limiter.
    ambry::setTenantLimiterStrategy(std::make_shared<ambry::sTenantLimiter>());
    // A cached handle is how a served tenant is known to exist.
    (void)ambry::DB(tenant, ambry::Read);
  }
  // Runs even after the constructor returned early, hence IF EXISTS. FORCE ends sessions still
  // connected, which would otherwise block the drop.
  ~Database() {
    ambry::closeTenantDBPool(lib::Context(), tenant);
    PGconn* admin = connect("postgres");
    run(admin, "DROP DATABASE IF EXISTS " + dbname + " WITH (FORCE)");
    PQfinish(admin);
  }
  // A copy's destructor would drop the database while the original still uses it.
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
};

}  // namespace bench
