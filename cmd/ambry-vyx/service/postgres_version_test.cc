/*
 * Checks the major version against a live PostgreSQL by asking the same server twice, once through
 * readPostgresVersion and once through current_setting. Both numbers are divided by 10000, so the
 * test holds for whichever server it is given, and the floor of 9 rules out the fallback values -1
 * and 0.
 */
#include "cmd/ambry-vyx/service/postgres_version.h"

#include <gtest/gtest.h>

#include "lib/sql/pg/connector.h"
#include "lib/sql/pg/pool.h"
#include "lib/sql/pg/settings.h"
#include "testing/postgres.h"

namespace ambry_vyx::service {
namespace {

class PostgresVersionTest : public ambry::testing::PostgresTest {};

TEST_F(PostgresVersionTest, MajorVersionOfTheServer) {
  lib::Result<lib::sql::pg::Settings> settings = lib::sql::pg::ParseConnString(ConnInfo());
  ASSERT_TRUE(settings.ok());
  lib::sql::sqlx::DB db(lib::sql::pg::Pool::Open(std::make_shared<lib::sql::pg::SettingsConnector>(*settings)));
  auto [version, err] = readPostgresVersion(lib::Context::Background(), db);
  ASSERT_FALSE(err) << err.Message();
  // The server's own number, read independently.
  std::string num;
  ASSERT_FALSE(db.SelectOne(lib::Context::Background(),
                            lib::sql::sqlx::NewCommand("version", "SELECT current_setting('server_version_num')"),
                            num));
  EXPECT_EQ(version, std::stoll(num) / 10000);
  EXPECT_GE(version, 9);
}

}  // namespace
}  // namespace ambry_vyx::service
