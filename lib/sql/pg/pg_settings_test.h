// Test support: driver settings for the suite's database of the PostgreSQL
// test fixture.
#pragma once

#include "lib/sql/pg/settings.h"
#include "testing/postgres.h"

namespace lib::sql::pg {

inline Settings SuiteSettings() {
  const auto& s = ambry::testing::PostgresTest::Server();
  return {{"host", s.host},
          {"port", s.port},
          {"user", s.user},
          {"password", s.password},
          {"dbname", ambry::testing::PostgresTest::DatabaseName()},
          {"connect_timeout", "10"}};
}

} // namespace lib::sql::pg
