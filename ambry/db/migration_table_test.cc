/*
 * Tests the two ways to learn whether a tenant has moved: an in-memory map filled by scanning a
 * DynamoDB table, and a single read of the tenant's own item. Tests write items through client_,
 * fill the map with InitTenantMap or loadTenantMigrationStatus, and then check the answers, the
 * requests recorded by fake_ and the captured log lines. Map lookups take a tenant name and no
 * table, so every name carries a unique prefix that keeps entries of different tests apart. Order
 * matters: items must be written before the load that is meant to see them.
 */
#include "ambry/db/migration_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ambry/awsx/migration_status.h"
#include "ambry/cfg/config.h"
#include "ambry/db/migration_status.h"
#include "lib/aws/standin_support_test.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace logging = lib::observability::logging;
using lib::aws::Item;
using lib::aws::StringAttribute;
using lib::json::Value;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::LogCapture;

// Keeps two runtimes apart: real_ serves the client that creates tables and waits for them, while
// reload_ runs on a fake clock, so a test decides when the next reload is due. Sessions requested
// through access_ are counted; the one made in SetUp bypasses it and does not disturb the counts.
class MigrationTableTest : public ::testing::Test, public lib::aws::testsupport::StandInTest {
 protected:
  MigrationTableTest()
      : StandInTest("DYNAMODB"),
        table_(UniqueName("migration-")),
        prefix_(UniqueName("mt")),
        saved_table_(cfg::MigrationStatus.TableName),
        saved_multi_(cfg::Feature.MultiClusters) {
    // The old values were copied by the initializers above, so the destructor can put them back.
    cfg::MigrationStatus.TableName = table_;
    cfg::Feature.MultiClusters = true;
    access_.new_session = [this](std::string_view region) -> lib::Result<std::shared_ptr<lib::aws::Session>> {
      // Counted before the error check, so a refused session counts as well.
      ++sessions_;
      regions_.push_back(std::string(region));
      if (session_error_) return session_error_;
      return NewSession();
    };
    access_.runtime = &reload_;
    // A fixed draw makes the reload interval predictable; ReloadOnItsBeatKeepsDeletedEntries
    // relies on the 7.
    access_.draw_extra_seconds = [] { return 7; };
    logging::SetGlobalLogger(log_.logger());
  }
  ~MigrationTableTest() override {
    // The reload runtime stops first, since a load reads the table name that the next lines
    // restore.
    reload_.Stop();
    cfg::MigrationStatus.TableName = saved_table_;
    cfg::Feature.MultiClusters = saved_multi_;
    // The global logger must let go of log_, which is destroyed right after this body.
    logging::SetGlobalLogger(logging::NewNoOp());
  }

  void SetUp() override {
    lib::aws::SessionOptions o = Options();
    o.runtime = &real_;
    client_ = std::make_shared<lib::aws::DynamoDBClient>(NewSession(o));
    ASSERT_FALSE(client_->CreateTable(ctx_, {table_, {{"tenant", "S"}}, {{"tenant", "HASH"}}, 1, 1}));
    // Tables may not be usable as soon as they are created; this polls up to 200 times at 20 ms,
    // about 4 s between polls in total.
    lib::Error e = client_->WaitUntilTableExists(ctx_, table_, {.interval = std::chrono::milliseconds(20),
                                                               .max_attempts = 200});
    ASSERT_FALSE(e) << e.Message();
  }

  std::string tenant(std::string_view name) const { return prefix_ + "-" + std::string(name); }
  // Writes one item under the prefixed tenant name, replacing an earlier item with the same key. A
  // null status leaves the attribute out altogether, and pad only makes the item larger, to force
  // a scan onto several pages.
  void put(std::string_view name, Value status, std::string pad = "") {
    Value item(lib::json::Object{});
    item.Set("tenant", StringAttribute(tenant(name)));
    if (!status.is_null()) item.Set("status", std::move(status));
    if (!pad.empty()) item.Set("pad", StringAttribute(pad));
    lib::Error e = client_->PutItem(ctx_, table_, item);
    ASSERT_FALSE(e) << e.Message();
  }
  lib::Context logged() const { return log_.context(); }
  // Counts the Scan calls among the recorded requests, so a test that wants only its own calls
  // clears the record first. One load sends one Scan per page.
  size_t scans() const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.Operation() == "Scan";
    return n;
  }

  std::string table_, prefix_, saved_table_;
  bool saved_multi_;
  lib::runtime::Runtime real_;
  std::shared_ptr<lib::runtime::FakeClock> reload_clock_ = std::make_shared<lib::runtime::FakeClock>();
  // Declared after reload_clock_, because members are initialized in declaration order and this
  // one takes the clock.
  lib::runtime::Runtime reload_{reload_clock_};
  MigrationTableAccess access_;
  std::atomic<int> sessions_{0};
  std::vector<std::string> regions_;
  lib::Error session_error_;
  std::shared_ptr<lib::aws::DynamoDBClient> client_;
  LogCapture log_;
  lib::Context ctx_;
};

// Runs each stored status through the map and through the direct read. The status match is
// case-sensitive: "migrated" counts as neither moved nor in progress. An item without a status is
// not moved, whereas a tenant with no item at all is taken as moved.
TEST_F(MigrationTableTest, StatusCasesForBothReaders) {
  put("moving", StringAttribute("InProgress"));
  put("moved", StringAttribute("Migrated"));
  put("lower", StringAttribute("migrated"));
  put("nostatus", Value());
  cfg::Cluster.Region = "eu-west-3";
  InitTenantMap(logged(), access_);
  // Checked before the loop, because every direct read below asks for another session and appends
  // its region.
  EXPECT_EQ(regions_, std::vector<std::string>{"eu-west-3"});

  struct Case {
    std::string name;
    bool migrated, in_progress;
    std::string read_warning;  // of the single read, empty when none
  } cases[] = {
      {"moving", false, true, ""},
      {"moved", true, false, ""},
      {"lower", false, false, ""},
      {"nostatus", false, false, ""},
      {"absent", true, false, "Failed to find tenant entry, assuming it's migrated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = tenant(c.name);
    EXPECT_EQ(IsTenantMigratedFromMem(t), c.migrated);
    // Cleared after the map lookup, so the list examined below holds just what the direct read
    // sent.
    fake_.ClearRequests();
    // Log lines accumulate over the loop, so the warning is checked as an increase of one rather
    // than as a total.
    const size_t warned = c.read_warning.empty() ? 0 : log_.count(c.read_warning);
    EXPECT_EQ(IsTenantMigrationInProgress(t, logged(), access_), c.in_progress);
    // One strongly consistent read of the tenant's key per call.
    auto sent = fake_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Operation(), "GetItem");
    auto body = lib::json::Parse(sent[0].body);
    ASSERT_TRUE(body.ok());
    EXPECT_TRUE(body->Find("ConsistentRead")->as_bool());
    EXPECT_EQ(lib::aws::StringAttributeOf(*body->Find("Key"), "tenant"), t);
    EXPECT_EQ(body->Find("TableName")->as_string(), table_);
    if (!c.read_warning.empty()) {
      EXPECT_EQ(log_.count(c.read_warning), warned + 1);
    }
    auto got = log_.withMessage("Got tenant migration status from dynamoDB");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(LogCapture::text(got.back(), "tenant"), t);
  }
  auto absent = log_.withMessage("Failed to find tenant migration status from memory, assuming it's migrated");
  // Of the five map lookups only "absent" finds no entry, hence a single line.
  ASSERT_EQ(absent.size(), 1u);
  EXPECT_EQ(LogCapture::text(absent[0], "tenant"), tenant("absent"));
  // InitTenantMap takes one session and each of the five direct reads takes its own, which makes
  // 6.
  EXPECT_EQ(sessions_.load(), 1 + 5);
}

// Swaps the statuses of two tenants after the first load and checks that the map follows once the
// fake clock reaches the next reload.
TEST_F(MigrationTableTest, ReloadOnItsBeatKeepsDeletedEntries) {
  put("a", StringAttribute("InProgress"));
  put("b", StringAttribute("Migrated"));
  const auto start = reload_clock_->Now();
  InitTenantMap(logged(), access_);
  // The reload task must be asleep before its wake-up time can be read or the clock moved.
  ASSERT_TRUE(reload_clock_->WaitForSleepers(1));
  // The 7 drawn seconds come on top of a fixed 60, giving 67.
  EXPECT_EQ(reload_clock_->NextWakeup(), start + std::chrono::seconds(67));
  EXPECT_FALSE(IsTenantMigratedFromMem(tenant("a")));

  put("a", StringAttribute("Migrated"));
  put("b", StringAttribute("InProgress"));
  fake_.ClearRequests();
  reload_clock_->Advance(std::chrono::seconds(67));
  // The reload runs on another thread after the clock moves, so the test polls in real time, at
  // most 500 times 10 ms or roughly 5 s.
  for (int i = 0; i < 500 && !IsTenantMigratedFromMem(tenant("a")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(IsTenantMigratedFromMem(tenant("a")));
  EXPECT_FALSE(IsTenantMigratedFromMem(tenant("b")));
  EXPECT_GE(scans(), 1u);
  // One session for the whole life of the map.
  EXPECT_EQ(sessions_.load(), 1);
}

// A load adds or overwrites entries but does not drop those whose items it no longer finds. A
// dropped entry would make the lookup return true, since absent tenants count as moved, so false
// at the end proves that the entry survived.
TEST_F(MigrationTableTest, EntriesStayWhenTheItemGoes) {
  put("gone", StringAttribute("InProgress"));
  loadTenantMigrationStatus(logged(), *client_);
  // Emptied by a second table with no items: the load adds nothing.
  cfg::MigrationStatus.TableName = UniqueName("migration-empty-");
  ASSERT_FALSE(client_->CreateTable(ctx_, {cfg::MigrationStatus.TableName, {{"tenant", "S"}}, {{"tenant", "HASH"}}, 1, 1}));
  ASSERT_FALSE(client_->WaitUntilTableExists(ctx_, cfg::MigrationStatus.TableName,
                                             {.interval = std::chrono::milliseconds(20), .max_attempts = 200}));
  loadTenantMigrationStatus(logged(), *client_);
  EXPECT_FALSE(IsTenantMigratedFromMem(tenant("gone")));
}

// Pages end near 1 MB of items: twelve items of 300 KB take three pages or more.
TEST_F(MigrationTableTest, EveryPageAndAFailedSecondPage) {
  constexpr int kItems = 12;
  const std::string pad(300 * 1024, 'p');
  for (int i = 0; i < kItems; ++i) put("p" + std::to_string(i), StringAttribute("InProgress"), pad);
  fake_.ClearRequests();
  loadTenantMigrationStatus(logged(), *client_);
  // Twelve items of 300 KB are about 3.5 MB, which cannot fit in two pages of 1 MB.
  EXPECT_GE(scans(), 3u);
  for (int i = 0; i < kItems; ++i) EXPECT_FALSE(IsTenantMigratedFromMem(tenant("p" + std::to_string(i)))) << i;

  // Now the same table under other names, with page two refused.
  prefix_ = UniqueName("mu");
  for (int i = 0; i < kItems; ++i) put("p" + std::to_string(i), StringAttribute("InProgress"), pad);
  auto forward = Forward();
  std::mutex mu;
  std::set<std::string> first_page;
  int pages = 0;
  fake_.SetHandler([&](const FakeRequest& r) {
    if (r.Operation() != "Scan") return forward(r);
    std::lock_guard lock(mu);
    // Only the second Scan is refused. Page one is answered by the real table, and its tenants are
    // noted so that the test knows which entries to expect.
    if (++pages == 2) return FakeResponse::JSONError(400, "ValidationException", "page two refused");
    FakeResponse answer = forward(r);
    if (pages == 1) {
      auto body = lib::json::Parse(answer.body);
      for (const Value& item : body->Find("Items")->as_array()) {
        first_page.insert(*lib::aws::StringAttributeOf(item, "tenant"));
      }
    }
    return answer;
  });
  loadTenantMigrationStatus(logged(), *client_);
  // The load stops at the refused page: it neither retries it nor goes on to a third.
  EXPECT_EQ(pages, 2);
  ASSERT_FALSE(first_page.empty());
  size_t skipped = 0;
  for (int i = 0; i < kItems; ++i) {
    // Tenants of page one were stored before page two failed, so they read as in progress, while
    // the rest are absent and read as moved. The table also still holds the items under the old
    // prefix, so first_page may mix both kinds.
    const std::string t = tenant("p" + std::to_string(i));
    // Absent from the map counts as moved.
    EXPECT_EQ(IsTenantMigratedFromMem(t), !first_page.contains(t)) << t;
    skipped += !first_page.contains(t);
  }
  // Guards against an empty proof: some new tenant must really have been beyond page one.
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(log_.count("Failed to scan tenant migration table"), 1u);
}

// A status of DynamoDB type N instead of a string fails to decode. One such item makes the load
// discard its whole page, so "good" stays absent and counts as moved.
TEST_F(MigrationTableTest, AnItemThatDoesNotDecode) {
  put("good", StringAttribute("InProgress"));
  Value number(lib::json::Object{});
  number.Set("N", Value(std::string("3")));
  put("bad", number);
  loadTenantMigrationStatus(logged(), *client_);
  EXPECT_TRUE(IsTenantMigratedFromMem(tenant("good")));  // nothing of the page stored
  EXPECT_TRUE(IsTenantMigratedFromMem(tenant("bad")));
  EXPECT_EQ(log_.count("Failed to unmarshal items in tenant migration table"), 1u);
  // The items decoded before the failure are named; good comes before bad
  // or not, depending on the table's order.
  EXPECT_LE(log_.count("Failed to parse migration status"), 1u);

  // The direct read meets the same bad item, logs it with the tenant and answers that no migration
  // is in progress.
  EXPECT_FALSE(IsTenantMigrationInProgress(tenant("bad"), logged(), access_));
  auto unmarshal = log_.withMessage("Failed to unmarshal tenant migration info");
  ASSERT_EQ(unmarshal.size(), 1u);
  EXPECT_EQ(LogCapture::text(unmarshal[0], "tenant"), tenant("bad"));
  EXPECT_NE(LogCapture::text(unmarshal[0], "error"), "");
}

TEST_F(MigrationTableTest, FailuresLetTheWriteGoAhead) {
  put("moving", StringAttribute("InProgress"));
  // Shows that the tenant really is in progress, so each false below comes from the failure and
  // not from the data.
  ASSERT_TRUE(IsTenantMigrationInProgress(tenant("moving"), logged(), access_));

  // A failed read.
  fake_.SetHandler([](const FakeRequest&) {
    return FakeResponse::JSONError(400, "AccessDeniedException", "no");
  });
  EXPECT_FALSE(IsTenantMigrationInProgress(tenant("moving"), logged(), access_));
  EXPECT_EQ(log_.count("Failed to get tenant migration status"), 1u);
  PassOn();

  // A failed session: logged, not fatal, no call.
  session_error_ = lib::errors::New("no credentials");
  fake_.ClearRequests();
  EXPECT_FALSE(IsTenantMigrationInProgress(tenant("moving"), logged(), access_));
  // The session is needed before anything can be sent, so its failure leaves no request behind.
  EXPECT_TRUE(fake_.Requests().empty());
  auto lines = log_.withMessage("Unable to initialize tenant map due to error when creating aws session");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::text(lines[0], "level"), "ERROR");
  EXPECT_EQ(LogCapture::text(lines[0], "error"), "no credentials");
}

// With the mode off, both readers answer false without a session, a request or a log line. The map
// lookup would return true for an unknown tenant in multi-cluster mode, so its false here shows
// that the mode is checked first.
TEST_F(MigrationTableTest, MultiClusterModeOffTouchesNothing) {
  put("moving", StringAttribute("InProgress"));
  cfg::Feature.MultiClusters = false;
  fake_.ClearRequests();
  EXPECT_FALSE(IsTenantMigrationInProgress(tenant("moving"), logged(), access_));
  EXPECT_FALSE(IsTenantMigratedFromMem(tenant("moving")));
  EXPECT_EQ(sessions_.load(), 0);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_TRUE(log_.entries().empty());
}

using MigrationTableDeathTest = MigrationTableTest;

// A failed session is fatal only in InitTenantMap, which exits with code 1; the direct read logs
// the same kind of failure and carries on.
TEST_F(MigrationTableDeathTest, SessionFailureAtStartEndsTheProcess) {
  // The threadsafe style runs the test again from its start in a new process instead of just
  // forking, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  session_error_ = lib::errors::New("no region");
  EXPECT_EXIT(InitTenantMap(lib::Context(), access_), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace ambry
