// The schema-version runner on a real database: "up-to", the current
// version, the version table made on demand, and the logger adapter.
#include "lib/sql/dbops/dbops.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/sql/pg/connector.h"
#include "testing/postgres.h"

namespace lib::sql::dbops {
namespace {

namespace logging = observability::logging;

// The "message" of every line written to out.
std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> result;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Lines that are not JSON or have no message are skipped, so a malformed log line shows up as
    // a missing element.
    auto v = json::Parse(line);
    if (v.ok() && v->Find("message") != nullptr) result.push_back(v->Find("message")->as_string());
  }
  return result;
}

bool registered(int64_t version) {
  for (int64_t v : RegisteredVersions()) {
    if (v == version) return true;
  }
  return false;
}

TEST(MigrationLoggerTest, FormatsLikePrint) {
  std::ostringstream out;
  migrationLogger log(logging::NewWithOutput("test", out));
  log.Println("a", "b");
  log.Println(1, 2);
  // The one space falls between 1 and 2; "v" and "x" are text, so nothing separates them from
  // their neighbours.
  log.Print("v", 1, 2, "x");
  log.Printf("version %d", 7);
  EXPECT_EQ(messages(out.str()), (std::vector<std::string>{"ab", "1 2", "v1 2x", "version 7"}));
  EXPECT_NE(out.str().find("\"level\":\"INFO\""), std::string::npos);
}

TEST(MigrationLoggerDeathTest, FatalEndsTheProcess) {
  // The body runs in a child process whose exit code and standard error are matched, so the logger
  // has to write to std::cerr.
  EXPECT_EXIT(
      {
        migrationLogger log(logging::NewWithOutput("test", std::cerr));
        log.Fatal("cannot ", "go on");
      },
      ::testing::ExitedWithCode(1), "\"level\":\"FATAL\".*\"message\":\"cannot go on\".*\"error\":\"dbops error\"");
}

TEST(MigrationRegistryTest, RefusesBadNamesAndDuplicates) {
  // Without an underscore no version can be read; the next name has one but the wrong ending.
  EXPECT_FALSE(AddMigration("ambry.cc", nullptr, nullptr).ok());
  EXPECT_FALSE(AddMigration("00009_ambry.sql", nullptr, nullptr).ok());
  // The registry lives for the process: a repeated run finds 900 there.
  if (!registered(900)) {
    EXPECT_TRUE(AddMigration("00900_test.cc", nullptr, nullptr).ok());
  }
  // The number alone decides: another text after 900 is still a duplicate.
  EXPECT_FALSE(AddMigration("00900_again.cc", nullptr, nullptr).ok());
  EXPECT_FALSE(SetDialect("mysql").ok());
}

// Gives a test a database handle, steps 101 to 103 in the process-wide registry and no version
// table. The steps have no function, so a run changes nothing but the version table.
class RunnerTest : public ambry::testing::PostgresTest {
 protected:
  static void SetUpTestSuite() {
    PostgresTest::SetUpTestSuite();
    // A registration cannot be undone, so a suite repeated in the same process must not register
    // the steps again.
    if (registered(101)) return;
    for (const char* name : {"00101_test.cc", "00102_test.cc", "00103_test.cc"}) {
      ASSERT_TRUE(AddMigration(name, nullptr, nullptr).ok());
    }
  }
  void SetUp() override {
    PostgresTest::SetUp();
    auto settings = pg::ParseConnString(ConnInfo());
    ASSERT_TRUE(settings.ok());
    db_ = std::make_unique<sqlx::DB>(pg::Pool::Open(std::make_shared<pg::SettingsConnector>(*settings)));
    // Puts the database back to the state before a first run, whatever an earlier test recorded.
    ASSERT_TRUE(db_->SQLDB()->Exec(Context(), "DROP TABLE IF EXISTS goose_db_version").ok());
  }
  void TearDown() override { (void)db_->SQLDB()->Close(); }

  Error upTo(const std::string& version) {
    Context ctx = logging::NewContext(Context(), logging::NewWithOutput("test", out_));
    // The directory plays no part in the run, since steps come from the registry.
    return NewMigrationCommand(CommandType(kUpTo), "/nonexistent", version).Run(ctx, *db_);
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    // Ordering by id gives the order of insertion, so the tests check the sequence of the steps
    // too.
    auto rows = db_->SQLDB()->Query(Context(), "SELECT version_id FROM goose_db_version ORDER BY id");
    EXPECT_TRUE(rows.ok());
    while (rows.ok() && rows->Next()) out.emplace_back(rows->Text(0));
    return out;
  }

  std::ostringstream out_;
  std::unique_ptr<sqlx::DB> db_;
};

TEST_F(RunnerTest, EnsureDBVersionCreatesTheTable) {
  auto v = EnsureDBVersion(*db_);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, 0);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"0"}));
  EXPECT_EQ(*EnsureDBVersion(*db_), 0);
}

TEST_F(RunnerTest, UpToAppliesOnlyTheMissingSteps) {
  ASSERT_TRUE(upTo("102").ok());
  EXPECT_EQ(*EnsureDBVersion(*db_), 102);
  ASSERT_TRUE(upTo("103").ok());
  EXPECT_EQ(*EnsureDBVersion(*db_), 103);
  // The target lies below the current 103: no step runs, nothing is recorded, and the run logs the
  // line expected last in the output.
  ASSERT_TRUE(upTo("102").ok());
  EXPECT_EQ(*EnsureDBVersion(*db_), 103);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"0", "101", "102", "103"}));
  auto m = messages(out_.str());
  EXPECT_EQ(m.back(), "no migrations to run. current version: 103");
  EXPECT_EQ(m.front(), "OK   00101_test.cc");
}

TEST_F(RunnerTest, ConcurrentRunsRecordEachVersionOnce) {
  std::vector<std::thread> threads;
  // The run lock lets one thread apply the steps; the other three wait, then read version 103 and
  // have nothing left to do.
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { EXPECT_TRUE(upTo("103").ok()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded(), (std::vector<std::string>{"0", "101", "102", "103"}));
}

TEST_F(RunnerTest, BadCommands) {
  Context ctx;
  // The three commands fail for different reasons: an unknown command, a version that is not a
  // number and a missing argument.
  EXPECT_FALSE(NewMigrationCommand("down", "").Run(ctx, *db_).ok());
  EXPECT_FALSE(NewMigrationCommand(CommandType(kUpTo), "", "x").Run(ctx, *db_).ok());
  EXPECT_FALSE(NewMigrationCommand(CommandType(kUpTo), "").Run(ctx, *db_).ok());
}

}  // namespace
}  // namespace lib::sql::dbops
