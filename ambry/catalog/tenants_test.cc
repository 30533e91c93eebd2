// Tenant provisioning and removal on the test cluster, as the service user
// does it, under both connection strategies.
#include "ambry/catalog/tenants.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <thread>

#include "ambry/catalog/catalog.h"
#include "ambry/catalog/tenant_commands.h"
#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/errors/ambry_error.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::serverRows;

// Reduces an error to one comparable string: "" for success, the service code for an AmbryError,
// and the plain message for anything else. A failed expectation therefore prints the text of an
// unexpected error.
std::string codeOf(const lib::Error& err) {
  if (!err) return "";
  const auto* e = errors::AsAmbryError(err);
  return e ? e->Code().String() : err.Message();
}

TEST(TenantNameTest, Rule) {
  // Length and form are told apart by message. Each badly formed name below is at least 2 bytes
  // long, so it can fail on form alone, while 36 and 37 bytes sit on either side of the upper
  // bound.
  const std::string length = "Invalid tenant name length, must be 2 to 36 characters";
  const std::string form = "Improperly formed tenant name";
  struct Case {
    std::string name, message;
  } cases[] = {
      {"ab", ""},           {std::string(36, 'a'), ""}, {"a--b", ""},   {"a1-b2", ""},
      {"a", length},        {std::string(37, 'a'), length}, {"", length},
      {"a-", form},         {"-a", form},              {"A1", form},   {"a_b", form}, {"a.b", form},
  };
  for (const Case& c : cases) {
    lib::Error err = isTenantNameValid(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(err.ok()) << c.name;
      continue;
    }
    EXPECT_EQ(codeOf(err), "InvalidName") << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
}

class TenantsTest : public testing::TenantFixture {
 protected:
  // A failed query is recorded as a test failure before it counts as false. An
  // EXPECT_FALSE(created(t)) thus cannot pass quietly because the check itself broke.
  bool created(std::string_view tenant) {
    auto c = isTenantCreated(ctx(), tenant);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() && *c;
  }
};

TEST_F(TenantsTest, CreateDescribeListAndDeleteUnderBothStrategies) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-tenant" : "multi-tenant");
    useStrategy(single);
    // Declared inside the loop, so the count of exactly one log entry below concerns this
    // strategy's creation alone.
    LogCapture logs;
    const std::string t = newTenantName(single ? "s" : "m");
    ASSERT_TRUE(CreateTenant(ctx(logs.context()), t).ok());
    // The test server has no export extensions: logged, creation goes on.
    EXPECT_EQ(logs.count("Failed to install postgres extensions needed to export data to S3"), 1u);
    expectProvisioned(t);
    EXPECT_TRUE(created(t));
    EXPECT_EQ(codeOf(returnCollectionErrorIfNoTenant(ctx(), t)), "");

    auto d = GetTenant(ctx(), t);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->Name, t);
    EXPECT_TRUE(d->Namespaces.empty());

    auto listed = ListTenants(ctx());
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    EXPECT_EQ(std::count(listed->begin(), listed->end(), t), 1) << "tenant names, not role names";
    EXPECT_EQ(std::count(listed->begin(), listed->end(), owner(t)), 0);
    auto databases = ListTenantsV1(ctx());
    ASSERT_TRUE(databases.ok());
    EXPECT_EQ(std::count(databases->begin(), databases->end(), t), 1);

    // Creation may have slept on the same clock, so the deletion's wait is measured as a
    // difference: exactly one new sleep. The 5s below is written out, so changing
    // kTenantDeletionWait fails here.
    const size_t sleepsBefore = clock_->Sleeps().size();
    lib::Error err = DeleteTenant(ctx(), t);
    ASSERT_TRUE(err.ok()) << err.Message();
    const auto sleeps = clock_->Sleeps();
    ASSERT_EQ(sleeps.size(), sleepsBefore + 1);
    EXPECT_EQ(sleeps.back(), 5s);
    EXPECT_FALSE(databaseExists(t));
    EXPECT_FALSE(roleExists(owner(t)));
    EXPECT_FALSE(created(t));
    EXPECT_FALSE(isTenantCreatedQuick(t));
    // Removing it again: nothing to do, no wait.
    EXPECT_TRUE(DeleteTenant(ctx(), t).ok());
    EXPECT_EQ(clock_->Sleeps().size(), sleepsBefore + 1);
  }
}

TEST_F(TenantsTest, CreatingAnExistingTenant) {
  const std::string t = createdTenant("twice");
  // The same finished tenant gives two answers: CreateTenant reports it as existing,
  // ensureTenantCreated takes it as success. Both still apply the name rule, "x" being one byte
  // short of the minimum.
  EXPECT_EQ(codeOf(CreateTenant(ctx(), t)), "ResourceAlreadyExists");
  EXPECT_TRUE(ensureTenantCreated(ctx(), t).ok());
  EXPECT_EQ(codeOf(CreateTenant(ctx(), "Bad_Name")), "InvalidName");
  EXPECT_EQ(codeOf(ensureTenantCreated(ctx(), "x")), "InvalidName");
  // The refused and repeated calls above must have left the tenant whole.
  expectProvisioned(t);
}

// Stopped between the schema and the version, a multi-tenant tenant used to
// count as absent to every check while its lazy creation reported success.
TEST_F(TenantsTest, InterruptedCreationIsCompletedByTheNextOne) {
  const std::string t = createdTenant("cut");
  // Connects as the tenant's own role to drop the version table, which leaves the tenant as a
  // creation stopped before its last step would. The created(t) check further down also proves
  // that the drop took effect.
  PGconn* c = PQconnectdb(testing::ProvisioningStrategy::socketConnInfo(t, owner(t)).c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PQclear(PQexec(c, "DROP TABLE goose_db_version"));
  PQfinish(c);
  closeTenantDBPool(ctx(), t);
  EXPECT_FALSE(created(t));

  ASSERT_TRUE(ensureTenantCreated(ctx(), t).ok());
  EXPECT_TRUE(created(t));
  // The answer is asked for twice, with the pool closed in between, so it cannot depend on a pool
  // left open by the creation.
  closeTenantDBPool(ctx(), t);
  EXPECT_TRUE(created(t));
  expectProvisioned(t);
}

// Logs in as the tenant's new role with a password it does not have, as a
// deployment whose roles need one would: every creation fails at the database.
class lockedOutStrategy : public testing::ProvisioningStrategy {
 public:
  using ProvisioningStrategy::ProvisioningStrategy;
  lib::sql::sqlx::DB OpenAdminDBAsTenant(std::string_view, const lib::sql::sqlx::Database& d) override {
    // The argument is const, hence the copy. Everything but the password stays as the caller gave
    // it, so the login fails for that reason alone.
    lib::sql::sqlx::Database locked = d;
    locked.Password = "not-its-password";
    return OpenDB(locked);
  }
};

TEST_F(TenantsTest, AFailedCreationLeavesNoRoleBehind) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-tenant" : "multi-tenant");
    const std::string t = newTenantName(single ? "ls" : "lm");
    // Installed directly and not through useStrategy, so singleTenant_ is set alongside to keep
    // the fixture in step with the strategy.
    setConnectionStrategyInstance(std::make_shared<lockedOutStrategy>(single));
    singleTenant_ = single;
    // The second attempt must log the removal once more. It could do so only by making the role
    // anew, which shows that the first attempt really took it away.
    for (int attempt = 0; attempt < 2; ++attempt) {
      LogCapture logs;
      lib::Error err = ensureTenantCreated(ctx(logs.context()), t);
      EXPECT_TRUE(err) << "attempt " << attempt;
      EXPECT_EQ(logs.count("Tenant creation failed; its new role was removed"), 1u);
      EXPECT_FALSE(roleExists(owner(t)));
      EXPECT_FALSE(databaseExists(t));
    }
    // With a login that works, the same name is then created in full.
    useStrategy(single);
    ASSERT_TRUE(ensureTenantCreated(ctx(), t).ok());
    expectProvisioned(t);
  }
}

TEST_F(TenantsTest, ConcurrentFirstUsesMakeOneTenant) {
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-tenant" : "multi-tenant");
    useStrategy(single);
    const std::string t = newTenantName("c");
    // Sized before the threads start and never resized: each thread writes its own slot, and the
    // slots are read after the joins, so no lock is needed. The index is captured by value because
    // the loop goes on changing it.
    std::vector<lib::Error> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = ensureTenantCreated(ctx(), t); });
    }
    for (auto& th : threads) th.join();
    for (const lib::Error& e : results) EXPECT_TRUE(e.ok()) << e.Message();
    // All eight calls report success whether they made the tenant or found it, so the server
    // itself is asked for the number of roles.
    EXPECT_EQ(serverRows("SELECT count(*) FROM pg_roles WHERE rolname = '" + owner(t) + "'"),
              (std::vector<std::string>{"1"}));
    closeTenantDBPool(ctx(), t);
    EXPECT_TRUE(created(t));
    expectProvisioned(t);
  }
}

TEST_F(TenantsTest, DeletingATenantWithoutRoleDoesNothing) {
  LogCapture logs;
  const std::string t = newTenantName("none");
  EXPECT_TRUE(DeleteTenant(ctx(logs.context()), t).ok());
  EXPECT_TRUE(clock_->Sleeps().empty());
  EXPECT_EQ(logs.count("The tenant user does not exist"), 1u);
  auto e = logs.withMessage("The tenant user does not exist");
  // The attribute called "tenant" carries the role name here, not the tenant name.
  EXPECT_EQ(LogCapture::text(e[0], "tenant"), owner(t));
}

// The role is dropped under a transaction lock on the tenant's name: a
// deletion waits while another holds it.
TEST_F(TenantsTest, DeletionsOfOneTenantTakeTurns) {
  const std::string t = createdTenant("turns");
  const testing::ServerSettings s = testing::Settings();
  // The holder sits in the postgres database, since a session in the tenant's own database would
  // get in the way of dropping it.
  PGconn* holder = PQconnectdb(("host=" + testing::pgValue(s.host) + " port=" + testing::pgValue(s.port) +
                                " dbname=postgres user=" + testing::pgValue(s.user) +
                                " password=" + testing::pgValue(s.password))
                                   .c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // The lock below lasts until its transaction ends. Without BEGIN it would be released as soon as
  // the SELECT finished.
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, ("SELECT pg_advisory_xact_lock(" + std::to_string(tenantLockKey(t)) + ")").c_str()));

  // Where pg_locks shows a bigint key: its high and low 32 bits.
  const uint64_t key = static_cast<uint64_t>(tenantLockKey(t));
  std::vector<lib::Error> results(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = DeleteTenant(ctx(), t); });
  }
  // Both reach the lock (the database is gone), neither drops the role.
  for (int i = 0; i < 200 && databaseExists(t); ++i) std::this_thread::sleep_for(20ms);
  std::vector<std::string> waiting;
  for (int i = 0; i < 200; ++i) {
    // NOT granted leaves the holder's own lock out of the count, so "2" means both deletions are
    // waiting. An objsubid of 1 marks a lock taken with one bigint key, not with two int keys.
    waiting = serverRows("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                         "classid = " + std::to_string(key >> 32) + " AND objid = " +
                         std::to_string(key & 0xffffffffu) + " AND objsubid = 1");
    if (waiting == std::vector<std::string>{"2"}) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"2"}));
  // Checked before the COMMIT: once the lock is free, either deletion may drop the role at any
  // moment.
  EXPECT_TRUE(roleExists(owner(t)));
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  for (auto& th : threads) th.join();
  // Only one deletion can drop the role, yet the one that comes second must succeed too.
  for (const lib::Error& e : results) EXPECT_TRUE(e.ok()) << e.Message();
  EXPECT_FALSE(roleExists(owner(t)));
  EXPECT_FALSE(databaseExists(t));
}

// A superuser session on the tenant's database cannot be ended by the
// service user: the deletion stops there, with the role still in place.
TEST_F(TenantsTest, ASuperuserSessionStopsTheDeletion) {
  const std::string t = createdTenant("su");
  const testing::ServerSettings s = testing::Settings();
  PGconn* su = PQconnectdb(("host=" + testing::pgValue(s.host) + " port=" + testing::pgValue(s.port) + " dbname=" +
                            testing::pgValue(t) + " user=" + testing::pgValue(s.user) +
                            " password=" + testing::pgValue(s.password))
                               .c_str());
  ASSERT_EQ(PQstatus(su), CONNECTION_OK);
  EXPECT_EQ(codeOf(DeleteTenant(ctx(), t)), "ServerError");
  // Ending the session removes the obstacle. The second DeleteTenant must then finish the work, so
  // a deletion that stopped part-way can simply be repeated.
  PQfinish(su);
  EXPECT_TRUE(roleExists(owner(t)));
  EXPECT_TRUE(DeleteTenant(ctx(), t).ok());
  EXPECT_FALSE(roleExists(owner(t)));
}

// Role names became tenant names only by the strategy's naming; the role
// patterns travel as one array, so odd user names cannot break the listing.
TEST_F(TenantsTest, ListTenantsGivesTenantNames) {
  const std::string multi = createdTenant("lm");
  // The first tenant was made under the multi-tenant naming, the second under the single-tenant
  // one. Each must appear exactly once under its own strategy and not at all under the other.
  useStrategy(true);
  const std::string single = createdTenant("ls");
  for (bool s : {false, true}) {
    useStrategy(s);
    auto listed = ListTenants(ctx());
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    EXPECT_EQ(std::count(listed->begin(), listed->end(), s ? single : multi), 1);
    EXPECT_EQ(std::count(listed->begin(), listed->end(), s ? multi : single), 0);
    for (const std::string& name : *listed) {
      EXPECT_FALSE(name.starts_with("ambry_tenant_")) << name;
      EXPECT_FALSE(name.ends_with(".vyx")) << name;
    }
  }
  // Quote, comma and braces all have a meaning inside a PostgreSQL array literal. The loop's last
  // pass left the single-tenant strategy in force, which is why that tenant is expected below.
  cfg::Db.RootUser = "ro\"ot,{x}";
  auto listed = ListTenants(ctx());
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(std::count(listed->begin(), listed->end(), single), 1);
}

TEST_F(TenantsTest, DescribingATenantThatDoesNotExist) {
  LogCapture logs;
  auto d = GetTenant(ctx(logs.context()), newTenantName("gone"));
  // Absence is not an error here: the call succeeds with no namespaces and says so once in the
  // log.
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Namespaces.empty());
  EXPECT_EQ(logs.count("The tenant does not exist"), 1u);
}

}  // namespace
}  // namespace ambry
