/*
 * Checks the fixture from a test's side: ConnInfo must lead to the suite's own database, still
 * without public tables.
 */
#include "testing/postgres.h"

#include <libpq-fe.h>

namespace ambry::testing {
namespace {

class PostgresFixtureTest : public PostgresTest {};

TEST_F(PostgresFixtureTest, ConnectsToItsOwnFreshDatabase) {
  PGconn* conn = PQconnectdb(ConnInfo().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT current_database(), count(*) FROM pg_tables WHERE schemaname = 'public'");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQresultErrorMessage(res);
  EXPECT_EQ(PQgetvalue(res, 0, 0), DatabaseName());
  EXPECT_STREQ(PQgetvalue(res, 0, 1), "0");
  // libpq encodes the version as major * 10000 + minor, so 15.4 is 150004 and 14.9 fails.
  EXPECT_GE(PQserverVersion(conn), 150000);
  PQclear(res);
  PQfinish(conn);
}

}  // namespace
}  // namespace ambry::testing
