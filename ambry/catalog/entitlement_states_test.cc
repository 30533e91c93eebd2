// Entitlement states in the service-state database of the test server, the
// transitions of the state table and the reconciler deleting real tenants.
#include "ambry/catalog/entitlement_states.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambry/catalog/entitlement_commands.h"
#include "ambry/catalog/entitlement_reconciler.h"
#include "ambry/catalog/tenant_fixture_test.h"
#include "ambry/db/pools.h"
#include "ambry/errors/ambry_error.h"
#include "lib/context/wait_group.h"
#include "lib/runtime/fake_clock.h"
#include "lib/runtime/runtime.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// An owning copy, because a string_view does not convert implicitly to the std::string members
// that the cases fill.
const std::string kDB(AmbryDatabaseEntitlement);

// Gives each test a service-state database of its own, so rows never carry over. The wake queue
// belongs to the process and does carry over, which is why SetUp empties it.
class EntitlementTest : public testing::TenantFixture {
 protected:
  void SetUp() override {
    TenantFixture::SetUp();
    // The service-state database of this suite, owned by the service user.
    static int next = 0;
    // The process id separates test processes running at once and the counter separates the tests
    // of one process: process 4711 starts with ent4711-state0. The hyphen is why the statements
    // quote the name.
    stateDB_ = "ent" + std::to_string(getpid()) + "-state" + std::to_string(next++);
    // The steps build on each other: the database must exist before the connect, and the
    // connection before the table is created.
    ASSERT_EQ(testing::ExecAdmin("CREATE DATABASE \"" + stateDB_ + "\" OWNER \"" + cfg::Db.ServiceUser + "\""), "");
    cfg::Db.AdminDb = stateDB_;
    ASSERT_TRUE(ServiceStateDatabaseConnect(lib::Context()).ok());
    ASSERT_TRUE(EnsureEntitlementStateTable(lib::Context()).ok());
    // A signal left by an earlier test would make the first check for a wake come out true.
    drainWake();
  }
  void TearDown() override {
    // There may be no connection when SetUp stopped early. Closing comes before the drop, and
    // FORCE ends sessions that remain.
    if (auto db = serviceStateDB()) (void)db->SQLDB()->Close();
    TenantFixture::TearDown();
    (void)testing::ExecAdmin("DROP DATABASE IF EXISTS \"" + stateDB_ + "\" WITH (FORCE)");
  }

  // Whether a wake signal was pending; takes it.
  static bool drainWake() {
    // With a deadline of now, this takes a waiting signal or gives up at once, so a test can also
    // check that nobody was woken.
    return entitlementStateReconcileWake().ReceiveUntil(lib::Context(), lib::Context::Clock::now());
  }
  // The rows of the tenant as "app|name|value|status|error".
  std::vector<std::string> rows(std::string_view tenant) {
    // The value is shown as the server prints jsonb, with a blank after the colon: a stored
    // {"v":1} reads {"v": 1}. Sorting by app client keeps expectations with several rows stable.
    return stateRows("SELECT app_client_id || '|' || name || '|' || value::text || '|' || status || '|' || "
                     "error_message FROM entitlement_states WHERE tenant = '" +
                     std::string(tenant) + "' ORDER BY app_client_id");
  }
  // Reads a single text column per row; other types need a cast in the query, as count(*)::text
  // below. A failed query fails the test but still returns the rows read so far.
  std::vector<std::string> stateRows(const std::string& sql) {
    std::vector<std::string> out;
    lib::Error err = serviceStateSelect(lib::Context(), lib::sql::sqlx::NewCommand("test", sql),
                                        [&](lib::sql::pg::Rows& r) {
                                          int64_t n = 0;
                                          while (r.Next()) {
                                            std::string v;
                                            if (lib::Error e = lib::sql::sqlx::ScanRow(r, v)) return std::pair{n, e};
                                            out.push_back(std::move(v));
                                            ++n;
                                          }
                                          return std::pair{n, r.Err()};
                                        });
    EXPECT_TRUE(err.ok()) << err.Message();
    return out;
  }
  // The request list of a grant; a withdrawal is the empty list.
  static std::vector<EntitlementRequest> want(std::string value) { return {{kDB, std::move(value)}}; }
  // Falls back to the message for an error without a code, so that a mismatch shows what came
  // instead.
  static std::string codeOf(const lib::Error& err) {
    const auto* e = errors::AsAmbryError(err);
    return e ? e->Code().String() : err.Message();
  }

  std::string stateDB_;
};

// Compares each statement's text and then runs it, so that a typing mistake in the SQL or a wrong
// number of arguments shows up as well.
TEST_F(EntitlementTest, StatementsRunOnTheServer) {
  // Written with a blank after the colon, while the expected values below have none; the
  // compare-and-set statements must match all the same.
  const EntitlementState s{"t", "app", kDB, "{\"a\": 1}", "provisioned", ""};
  struct Case {
    lib::sql::sqlx::Command cmd;
    std::string operation, text;
  };
  const Case cases[] = {
      {NewCreateEntitlementStateTable(), "createEntitlementStateTable",
       "CREATE TABLE IF NOT EXISTS entitlement_states ( tenant text NOT NULL, app_client_id text NOT NULL, name "
       "text NOT NULL, value jsonb NOT NULL DEFAULT '{}'::jsonb, status text NOT NULL, error_message text NOT NULL "
       "DEFAULT '', created_at TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
       "PRIMARY KEY (tenant, app_client_id, name) )"},
      {NewUpsertEntitlementState(s), "upsertEntitlementState",
       "INSERT INTO entitlement_states (tenant, app_client_id, name, value, status, error_message, created_at, "
       "updated_at) VALUES ($1, $2, $3, $4::jsonb, $5, $6, now(), now()) ON CONFLICT (tenant, app_client_id, name) "
       "DO UPDATE SET value = EXCLUDED.value, status = EXCLUDED.status, error_message = EXCLUDED.error_message, "
       "updated_at = now()"},
      {NewListEntitlementStates("t", "app"), "listEntitlementStates",
       "SELECT tenant, app_client_id, name, value, status, error_message FROM entitlement_states WHERE tenant = $1 "
       "AND app_client_id = $2 ORDER BY name"},
      {NewListEntitlementStatesByStatus("provisioned"), "listEntitlementStatesByStatus",
       "SELECT tenant, app_client_id, name, value, status, error_message FROM entitlement_states WHERE status = $1 "
       "ORDER BY updated_at"},
      {NewUpdateEntitlementStateIfCurrent(s, "provisioned", "{\"a\":1}"), "updateEntitlementStateIfCurrent",
       "UPDATE entitlement_states SET value = $4::jsonb, status = $5, error_message = $6, updated_at = now() WHERE "
       "tenant = $1 AND app_client_id = $2 AND name = $3 AND status = $7 AND value = $8::jsonb"},
      {NewSelectEntitlementHeldByOtherApp(s), "selectEntitlementHeldByOtherApp",
       "SELECT EXISTS (SELECT 1 FROM entitlement_states WHERE tenant = $1 AND name = $2 AND app_client_id <> $3 AND "
       "status = $4)"},
      {NewDeleteEntitlementStateIfCurrent(s, "provisioned", "{\"a\":1}"), "deleteEntitlementStateIfCurrent",
       "DELETE FROM entitlement_states WHERE tenant = $1 AND app_client_id = $2 AND name = $3 AND status = $4 AND "
       "value = $5::jsonb"},
  };
  // In this order each statement finds the row the one before left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.cmd.Operation, c.operation);
    EXPECT_EQ(c.cmd.Query, c.text);
    lib::Result<int64_t> n = serviceStateExecCount(lib::Context(), c.cmd);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // Picks out the update and the delete. The update writes back the same status and value, so
    // the delete after it still finds what it expects.
    if (c.operation.find("IfCurrent") != std::string::npos) {
      EXPECT_EQ(*n, 1) << "the jsonb comparison ignores formatting";
    }
  }
  // The delete ran last and took the one row that the upsert had made.
  EXPECT_TRUE(rows("t").empty());
}

TEST_F(EntitlementTest, Values) {
  struct Case {
    std::string in, want;
  } cases[] = {{"", "{}"}, {"null", "{}"}, {" null", " null"}, {"{\"a\":1}", "{\"a\":1}"}, {"[]", "[]"}};
  // The case " null" pins down that the text is compared without trimming.
  for (const Case& c : cases) EXPECT_EQ(normalizeEntitlementValue(c.in), c.want) << c.in;
  EXPECT_EQ(*EntitlementValue(nullptr), "{}");
  // A default-constructed value is JSON null: the pointer is set, yet the result must equal that
  // of no pointer.
  const lib::json::Value null;
  EXPECT_EQ(*EntitlementValue(&null), "{}");
  lib::json::Object o;
  o.emplace_back("plan", lib::json::Value("gold"));
  const lib::json::Value gold(std::move(o));
  EXPECT_EQ(*EntitlementValue(&gold), "{\"plan\":\"gold\"}");
}

// Each bad request has to be refused with the same code by the validator alone and by the call
// that uses it.
TEST_F(EntitlementTest, RequestsAreChecked) {
  struct Case {
    const char* name;
    std::string tenant, app;
    std::vector<EntitlementRequest> requests;
    std::string code, message;
  } cases[] = {
      {"tenant name rule", "Bad_Name", "app", {}, "InvalidName", ""},
      {"app client id", "acme", "", {}, "InvalidFields", "appClientId is required"},
      {"unsupported", "acme", "app", {{"system.other", "{}"}}, "InvalidFields", "unsupported entitlement system.other"},
      {"duplicate", "acme", "app", {{kDB, "{}"}, {kDB, "{}"}}, "InvalidFields",
       "duplicate entitlement system.ambry.database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lib::Error err = validateEntitlementRequest(c.tenant, c.app, c.requests);
    EXPECT_EQ(codeOf(err), c.code);
    // The wording for a bad tenant name comes from the tenant name check, so that case leaves the
    // message empty and compares the code alone.
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message);
    }
    EXPECT_EQ(codeOf(SetTenantEntitlements(ctx(), c.tenant, c.app, c.requests).error()), c.code);
  }
  EXPECT_EQ(codeOf(GetTenantEntitlements(ctx(), "acme", "").error()), "InvalidFields");
  // An empty list is valid, since it stands for a withdrawal.
  EXPECT_TRUE(validateEntitlementRequest("acme", "app", {}).ok());
}

// Runs a grant and a withdrawal against each possible starting point: no row, provisioned, failed
// and deleting.
TEST_F(EntitlementTest, SetTransitions) {
  struct Case {
    const char* name;
    std::optional<EntitlementState> before;  // tenant and app filled in
    std::vector<EntitlementRequest> requests;
    // Differs from stored in spacing when a grant succeeds: it returns the request's own text
    // {"v":2}, while the table prints {"v": 2}. The deleting results come from a row that was read
    // back, so they have the blank too.
    std::vector<std::string> returned;  // "status|value|error"
    std::vector<std::string> stored;    // rows(): "app|name|value|status|error"
    // Expected wherever the row ends as deleting, even if it was deleting before.
    bool woken;
  };
  const auto row = [](std::string value, std::string status, std::string error) {
    return EntitlementState{"", "", kDB, std::move(value), std::move(status), std::move(error)};
  };
  const Case cases[] = {
      {"no row, set", std::nullopt, want("{\"v\":1}"), {"provisioned|{\"v\":1}|"},
       {"app|system.ambry.database|{\"v\": 1}|provisioned|"}, false},
      {"no row, set null", std::nullopt, want("null"), {"provisioned|{}|"},
       {"app|system.ambry.database|{}|provisioned|"}, false},
      {"provisioned, set", row("{\"v\":1}", "provisioned", ""), want("{\"v\":2}"), {"provisioned|{\"v\":2}|"},
       {"app|system.ambry.database|{\"v\": 2}|provisioned|"}, false},
      {"failed, set", row("{\"v\":1}", "failed", "boom"), want("{\"v\":2}"), {"provisioned|{\"v\":2}|"},
       {"app|system.ambry.database|{\"v\": 2}|provisioned|"}, false},
      {"deleting, set", row("{\"v\":1}", "deleting", ""), want("{\"v\":2}"), {"deleting|{\"v\": 1}|"},
       {"app|system.ambry.database|{\"v\": 1}|deleting|"}, true},
      {"no row, empty", std::nullopt, {}, {}, {}, false},
      {"provisioned, empty", row("{\"v\":1}", "provisioned", ""), {}, {"deleting|{\"v\": 1}|"},
       {"app|system.ambry.database|{\"v\": 1}|deleting|"}, true},
      {"failed, empty", row("{\"v\":1}", "failed", "boom"), {}, {"deleting|{\"v\": 1}|"},
       {"app|system.ambry.database|{\"v\": 1}|deleting|"}, true},
      {"deleting, empty", row("{\"v\":1}", "deleting", ""), {}, {"deleting|{\"v\": 1}|"},
       {"app|system.ambry.database|{\"v\": 1}|deleting|"}, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant for each case, so that the row of one case cannot be the starting point of another.
    const std::string t = "set-" + std::to_string(getpid()) + "-" + std::to_string(i++);
    if (c.before) {
      EntitlementState s = *c.before;
      s.Tenant = t;
      s.AppClientID = "app";
      // The plain upsert sends no wake, so a signal found below comes from SetTenantEntitlements.
      ASSERT_TRUE(upsertEntitlementState(ctx(), s).ok());
    }
    lib::Result<std::vector<EntitlementState>> got = SetTenantEntitlements(ctx(), t, "app", c.requests);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> returned;
    for (const EntitlementState& s : *got) {
      EXPECT_EQ(s.Tenant, t);
      EXPECT_EQ(s.Name, kDB);
      returned.push_back(s.Status + "|" + s.Value + "|" + s.ErrorMessage);
    }
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(rows(t), c.stored);
    // Taking the signal also leaves the queue empty for the next case.
    EXPECT_EQ(drainWake(), c.woken);
  }
}

// The second grant meets the primary key of the first and updates that row instead of adding one.
TEST_F(EntitlementTest, SameValueTwiceKeepsOneRow) {
  for (int i = 0; i < 2; ++i) {
    lib::Result<std::vector<EntitlementState>> got = SetTenantEntitlements(ctx(), "twice", "app", want("{\"a\":1}"));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Status, "provisioned");
  }
  EXPECT_EQ(rows("twice").size(), 1u);
  lib::Result<std::vector<EntitlementState>> listed = GetTenantEntitlements(ctx(), "twice", "app");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // The listed value comes from the jsonb column, hence the blank that the request did not have.
  EXPECT_EQ((*listed)[0].Value, "{\"a\": 1}");
}

TEST_F(EntitlementTest, CompletionOutcomes) {
  const auto failing = [](lib::Error err) {
    // Captures err by value, because the returned function outlives the parameter.
    return [err](const lib::Context&, std::string_view) { return err; };
  };
  struct Case {
    const char* name;
    lib::Error failure;
    std::string status;  // "" when the row is gone
    std::string error;
  };
  const Case cases[] = {
      {"deleted", lib::Error(), "", ""},
      {"deadline", lib::DeadlineExceeded(), "deleting", ""},
      {"ServerError", errors::ErrServer, "deleting", ""},
      {"ServerUnavailable", errors::ErrServerUnavailable, "deleting", ""},
      {"ClientClosed", errors::ErrClientClosed, "deleting", ""},
      {"another code", errors::New("ResourceConflict", "still in use"), "failed", "still in use"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = "done-" + std::to_string(getpid()) + "-" + std::to_string(i++);
    const EntitlementState s{t, "app", kDB, "{\"v\":1}", "deleting", ""};
    ASSERT_TRUE(upsertEntitlementState(ctx(), s).ok());
    const lib::Error err = completeDeleteAmbryDatabaseEntitlement(ctx(), s, failing(c.failure));
    // An error comes back exactly when the row stays deleting. A final failure such as
    // "ResourceConflict" is recorded in the row as failed, and the call itself then succeeds.
    EXPECT_EQ(err.ok(), c.status != "deleting") << err.Message();
    const std::vector<std::string> stored = rows(t);
    if (c.status.empty()) {
      EXPECT_TRUE(stored.empty());
    } else {
      EXPECT_EQ(stored, (std::vector<std::string>{"app|system.ambry.database|{\"v\": 1}|" + c.status + "|" + c.error}));
    }
    // A retryable failure sends no wake either; otherwise a lasting outage would make the
    // reconciler run again without pause.
    EXPECT_FALSE(drainWake());
  }

  // A failed row goes back to deleting on a new withdrawal.
  const std::string failedTenant = "done-" + std::to_string(getpid()) + "-5";
  // The suffix 5 in the name above is the index of "another code", the one case that leaves a
  // failed row. Adding or moving cases before it means changing that number.
  lib::Result<std::vector<EntitlementState>> again = SetTenantEntitlements(ctx(), failedTenant, "app", {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].Status, "deleting");
  EXPECT_EQ((*again)[0].ErrorMessage, "");
}

TEST_F(EntitlementTest, CompareAndSetMissWakesTheReconciler) {
  const std::string t = "miss-" + std::to_string(getpid());
  // The stale copy, as a run would hold it: it expects {"v":1} while the table will hold {"v":2},
  // so its compare-and-set matches no row.
  const EntitlementState read{t, "app", kDB, "{\"v\":1}", "deleting", ""};
  // Another actor changed the value after this row was read.
  EntitlementState changed = read;
  changed.Value = "{\"v\":2}";
  ASSERT_TRUE(upsertEntitlementState(ctx(), changed).ok());
  const auto deleted = [](const lib::Context&, std::string_view) { return lib::Error(); };
  // A miss is not an error; the row that is there now is left to a later run.
  EXPECT_TRUE(completeDeleteAmbryDatabaseEntitlement(ctx(), read, deleted).ok());
  EXPECT_EQ(rows(t).size(), 1u);  // not removed
  // The row is still deleting under its new value, so another run is needed to finish it.
  EXPECT_TRUE(drainWake());

  // The miss of the failure update, too; a row no longer deleting wakes nobody.
  const auto refused = [](const lib::Context&, std::string_view) { return errors::New("InvalidName", "no"); };
  // A refused deletion takes the other path, which tries to mark the row failed and misses on the
  // same stale value.
  EXPECT_TRUE(completeDeleteAmbryDatabaseEntitlement(ctx(), read, refused).ok());
  EXPECT_TRUE(drainWake());
  changed.Status = "provisioned";
  ASSERT_TRUE(upsertEntitlementState(ctx(), changed).ok());
  EXPECT_TRUE(completeDeleteAmbryDatabaseEntitlement(ctx(), read, deleted).ok());
  EXPECT_FALSE(drainWake());
}

TEST_F(EntitlementTest, WithdrawingOneAppKeepsATenantAnotherAppHolds) {
  // A real tenant with its own database, since this test checks what is actually dropped.
  const std::string t = createdTenant("shared");
  ASSERT_TRUE(SetTenantEntitlements(ctx(), t, "app-a", want("{}")).ok());
  ASSERT_TRUE(SetTenantEntitlements(ctx(), t, "app-b", want("{}")).ok());
  ASSERT_TRUE(SetTenantEntitlements(ctx(), t, "app-a", {}).ok());
  // Called directly and not through the background task, so the run has finished when the checks
  // below begin.
  ASSERT_TRUE(reconcileDeletingEntitlements(ctx()).ok());
  // The row of app-b is still provisioned, so the withdrawal of app-a costs no more than its own
  // row.
  EXPECT_TRUE(databaseExists(t));
  EXPECT_EQ(rows(t), (std::vector<std::string>{"app-b|system.ambry.database|{}|provisioned|"}));

  // The last app's withdrawal deletes the tenant.
  ASSERT_TRUE(SetTenantEntitlements(ctx(), t, "app-b", {}).ok());
  ASSERT_TRUE(reconcileDeletingEntitlements(ctx()).ok());
  EXPECT_FALSE(databaseExists(t));
  EXPECT_FALSE(roleExists(owner(t)));
  EXPECT_TRUE(rows(t).empty());
  // Asking for the entitlements of a deleted tenant gives an empty list, not an error.
  lib::Result<std::vector<EntitlementState>> listed = GetTenantEntitlements(ctx(), t, "app-b");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(EntitlementTest, AGrantWaitsUntilTheDeletionThatCheckedForItHasDropped) {
  const std::string t = createdTenant("race");
  ASSERT_TRUE(SetTenantEntitlements(ctx(), t, "app-a", want("{}")).ok());
  ASSERT_TRUE(SetTenantEntitlements(ctx(), t, "app-a", {}).ok());
  lib::Result<std::vector<EntitlementState>> deleting = GetTenantEntitlements(ctx(), t, "app-a");
  ASSERT_TRUE(deleting.ok() && deleting->size() == 1u);

  // Declared outside the deleter because it can be joined only after the completion returns. The
  // grant waits for the lock that the completion holds, so a join inside the deleter would never
  // end.
  std::thread grant;
  // Atomic because the grant's thread writes it while the loop below reads it.
  std::atomic<bool> granted = false;
  bool waitedForTheDrop = false;
  const auto deleter = [&](const lib::Context&, std::string_view) {
    // Another app asks for the tenant after the check found nobody else.
    grant = std::thread([&] { granted = SetTenantEntitlements(ctx(), t, "app-b", want("{}")).ok(); });
    // Counts the advisory locks that are being waited for. Such locks belong to one database, and
    // the restriction to the current one leaves out waiters elsewhere on the server.
    const std::string waiting =
        "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
        "database = (SELECT oid FROM pg_database WHERE datname = current_database())";
    // Tries for about five seconds, 500 times 10 ms, and stops early once the waiter is seen or
    // the grant has gone through.
    for (int i = 0; i < 500 && !waitedForTheDrop && !granted; ++i) {
      waitedForTheDrop = stateRows(waiting) == std::vector<std::string>{"1"};
      if (!waitedForTheDrop) std::this_thread::sleep_for(10ms);
    }
    // Checked again, since a grant that is through by now was not held back until the drop, even
    // if it had been seen waiting.
    waitedForTheDrop = waitedForTheDrop && !granted;
    return lib::Error();  // dropped
  };
  // The end of this call releases the lock, and the grant can go on.
  EXPECT_TRUE(completeDeleteAmbryDatabaseEntitlement(ctx(), (*deleting)[0], deleter).ok());
  grant.join();
  EXPECT_TRUE(waitedForTheDrop) << "the grant came between the check and the drop";
  EXPECT_TRUE(granted);
  // The withdrawn row is gone and the later grant stands, so it was neither lost nor taken along
  // by the deletion.
  EXPECT_EQ(rows(t), (std::vector<std::string>{"app-b|system.ambry.database|{}|provisioned|"}));
}

TEST_F(EntitlementTest, ReconcilerRunsAtStartOnWakeAndOnTick) {
  const std::string first = createdTenant("first");
  const std::string second = createdTenant("second");
  const std::string third = createdTenant("third");
  // Stored before the start and without a wake, so it takes the run at start to find it.
  ASSERT_TRUE(upsertEntitlementState(ctx(), {first, "app", kDB, "{}", "deleting", ""}).ok());

  // The ticker follows this clock, so 300 s pass at a call of Advance and no tick comes unasked.
  auto clock = std::make_shared<lib::runtime::FakeClock>();
  lib::runtime::Runtime rt(clock);
  lib::WaitGroup wg;
  auto [background, stop] = lib::WithCancel(ctx());
  const auto gone = [&](const std::string& t) {
    // Polls in real time, at most 3000 times 10 ms or about 30 s, because the deletion runs on the
    // reconciler's own task.
    for (int i = 0; i < 3000 && !rows(t).empty(); ++i) std::this_thread::sleep_for(10ms);
    return rows(t).empty();
  };
  lib::runtime::Task task = StartEntitlementStateReconciler(background, wg, rt);
  // Already counted when the start function returns, so a wait begun right away cannot miss the
  // task.
  EXPECT_EQ(wg.Count(), 1);
  EXPECT_TRUE(gone(first));  // the run at start
  EXPECT_FALSE(databaseExists(first));

  ASSERT_TRUE(SetTenantEntitlements(ctx(), second, "app", want("{}")).ok());
  ASSERT_TRUE(SetTenantEntitlements(ctx(), second, "app", {}).ok());  // wakes it
  // The clock has not moved since the start, so it was the wake and not a tick that led to this
  // run.
  EXPECT_TRUE(gone(second));

  // Written without a wake: the 300 s tick finds it.
  ASSERT_TRUE(upsertEntitlementState(ctx(), {third, "app", kDB, "{}", "deleting", ""}).ok());
  // The advance has to wait until the ticker sleeps on the clock; before that there is no wakeup
  // to compare or to reach.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->NextWakeup(), clock->Now() + 300s);
  clock->Advance(300s);
  EXPECT_TRUE(gone(third));

  // The end of the context ends the task, which leaves the wait group.
  stop();
  // The limit is real time; the fake clock plays no part in the stop.
  EXPECT_TRUE(wg.WaitFor(30s));
  task.Stop();
}

// One place is enough, because a run handles whatever rows are deleting at that time and not a
// particular one named by the signal.
TEST_F(EntitlementTest, WakeQueueHoldsOneSignal) {
  EXPECT_TRUE(entitlementStateReconcileWake().TrySend());
  // The first signal is still waiting, so the second is refused without blocking the sender.
  EXPECT_FALSE(entitlementStateReconcileWake().TrySend());
  EXPECT_TRUE(drainWake());
  EXPECT_FALSE(drainWake());
}

TEST_F(EntitlementTest, RefusedInSingleTenantMode) {
  // Switches the connection strategy to single-tenant; the mode is looked up at each call, so it
  // takes effect at once.
  useStrategy(true);
  EXPECT_FALSE(EntitlementStateEnabled());
  // The arguments are valid, so it is the mode that refuses both the read and the withdrawal.
  for (const lib::Error& err : {GetTenantEntitlements(ctx(), "acme", "app").error(),
                                SetTenantEntitlements(ctx(), "acme", "app", {}).error()}) {
    EXPECT_EQ(codeOf(err), "NotFound");
    EXPECT_EQ(err.Message(), "entitlements are not supported in single-tenant mode");
  }
}

}  // namespace
}  // namespace ambry
