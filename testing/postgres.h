// Shared PostgreSQL fixture for tests: connection settings of the throw-away
// cluster that scripts/test starts, and a fresh database per test suite.
//
// A test that needs PostgreSQL and cannot reach it fails; it never skips.
// Not thread-safe: set up once per suite.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace ambry::testing {

// Settings exported by scripts/test (AMBRY_TEST_PG_HOST, _PORT, _USER, _PASSWORD).
struct ServerSettings {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
};

// The settings as exported; empty fields when they are missing.
ServerSettings Settings();

// A fresh database for one test suite, dropped at teardown.
//
//   class MyTest : public ambry::testing::PostgresTest {};
//   TEST_F(MyTest, X) { auto conninfo = ConnInfo(); ... }
class PostgresTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // The suite's database name.
  static const std::string& DatabaseName();
  // A libpq key/value connection string for the suite's database as the superuser.
  static std::string ConnInfo();
  static const ServerSettings& Server();

 protected:
  void SetUp() override;
};

// Runs one statement as the superuser on the maintenance database "postgres";
// returns the error text, empty on success.
std::string ExecAdmin(const std::string& sql);

}  // namespace ambry::testing
