/*
 * Gives a test suite a PostgreSQL database of its own on the server named by the environment.
 * SetUpTestSuite caches the settings, derives a name and creates the database through ExecAdmin;
 * when that fails it records a text, which SetUp turns into a failure of the suite's tests.
 * ConnInfo points the tests at the database and TearDownTestSuite drops it. Name, settings and
 * error are process-wide statics, so they serve one suite at a time.
 */
#include "testing/postgres.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <libpq-fe.h>

namespace ambry::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Quotes a libpq key/value value: always quoted, with \ and ' escaped.
std::string QuoteValue(const std::string& v) {
  // An empty value becomes '' and so stays a valid pair; a'b becomes 'a\'b'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string ConnInfoFor(const ServerSettings& s, const std::string& dbname) {
  return "host=" + QuoteValue(s.host) + " port=" + QuoteValue(s.port) + " user=" + QuoteValue(s.user) +
         " password=" + QuoteValue(s.password) + " dbname=" + QuoteValue(dbname) + " connect_timeout=10";
}

std::string QuoteIdent(const std::string& name) {
  // A quote inside the name is doubled: a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Empty while no database exists, which tells teardown that there is nothing to drop.
std::string& SuiteDatabase() {
  static std::string name;
  return name;
}

ServerSettings& CachedSettings() {
  static ServerSettings s;
  return s;
}

}  // namespace

ServerSettings Settings() {
  return ServerSettings{Env("AMBRY_TEST_PG_HOST"), Env("AMBRY_TEST_PG_PORT"), Env("AMBRY_TEST_PG_USER"),
                        Env("AMBRY_TEST_PG_PASSWORD")};
}

namespace {
// Why the suite has no database; reported by every test of the suite. A
// failure raised in SetUpTestSuite would make gtest skip the tests instead.
std::string& SuiteError() {
  static std::string error;
  return error;
}
}  // namespace

std::string ExecAdmin(const std::string& sql) {
  PGconn* conn = PQconnectdb(ConnInfoFor(Settings(), "postgres").c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(res);
    }
    PQclear(res);
  }
  // A failed connection needs this too, as libpq still hands out an object; the error text is
  // copied before, since conn owns it.
  PQfinish(conn);
  return error;
}

void PostgresTest::SetUpTestSuite() {
  CachedSettings() = Settings();
  SuiteError().clear();
  if (CachedSettings().host.empty() || CachedSettings().port.empty() || CachedSettings().user.empty()) {
    SuiteError() =
        "PostgreSQL settings missing: run the tests through scripts/test, which exports AMBRY_TEST_PG_HOST, "
        "AMBRY_TEST_PG_PORT, AMBRY_TEST_PG_USER and AMBRY_TEST_PG_PASSWORD";
    return;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_suite();
  std::string base = info ? info->name() : "suite";
  for (char& c : base) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  std::random_device rd;
  // PostgreSQL cuts names at 63 bytes, so the suite's part is capped at 40. PostgresFixtureTest in
  // process 4321 with random part 17 gives t_postgresfixturetest_4321_17.
  SuiteDatabase() = "t_" + base.substr(0, 40) + "_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 100000);
  // template0 keeps out whatever was added to template1 on this server.
  const std::string err = ExecAdmin("CREATE DATABASE " + QuoteIdent(SuiteDatabase()) + " TEMPLATE template0");
  if (!err.empty()) {
    SuiteDatabase().clear();
    SuiteError() = "cannot create the test database: " + err;
  }
}

void PostgresTest::TearDownTestSuite() {
  // FORCE ends connections that a test left open, which would otherwise block the drop.
  if (!SuiteDatabase().empty()) {
    (void)ExecAdmin("DROP DATABASE IF EXISTS " + QuoteIdent(SuiteDatabase()) + " WITH (FORCE)");
    SuiteDatabase().clear();
  }
}

void PostgresTest::SetUp() {
  // A fatal failure here keeps the test body from running.
  ASSERT_TRUE(SuiteError().empty()) << SuiteError();
}

const std::string& PostgresTest::DatabaseName() { return SuiteDatabase(); }

std::string PostgresTest::ConnInfo() { return ConnInfoFor(CachedSettings(), SuiteDatabase()); }

const ServerSettings& PostgresTest::Server() { return CachedSettings(); }

}  // namespace ambry::testing
