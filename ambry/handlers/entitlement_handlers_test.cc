/*
 * Checks the entitlement routes against a database and the value conversions without one. The
 * fixture gives each of its tests a state database, connected and with its table created before
 * the first request, and drops it afterwards. The route tests send requests through the fixture's
 * server, compare status and body text, and read the driver's log. The EntitlementValueTest tests
 * call the conversion functions directly.
 */
#include "ambry/handlers/entitlement_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "ambry/db/pools.h"
#include "ambry/handlers/admin_fixture_test.h"

namespace ambry::handlers {
namespace {

namespace ops = restapi::operations;
namespace json = lib::json;
using testing::Text;

constexpr const char* kPath = "/{t}/ambry/v1alpha1/commerce/subscribed-apps/app1/entitlements";

class EntitlementHandlersTest : public testing::AdminHandlerTest {
 protected:
  void SetUp() override {
    AdminHandlerTest::SetUp();
    // The counter is static because gtest builds a new fixture object for each test. With the
    // process id it keeps names apart, also between test processes running at once: process 4711
    // uses enth4711-state0, then enth4711-state1.
    static int next = 0;
    stateDB_ = "enth" + std::to_string(getpid()) + "-state" + std::to_string(next++);
    // The name is quoted because PostgreSQL takes no hyphen in an unquoted identifier. A failed
    // ASSERT here ends SetUp, and gtest then skips the test body.
    ASSERT_EQ(ambry::testing::ExecAdmin("CREATE DATABASE \"" + stateDB_ + "\" OWNER \"" + cfg::Db.ServiceUser + "\""),
              "");
    // Set before the connect call below, and the table is created only once that connection
    // stands.
    cfg::Db.AdminDb = stateDB_;
    ASSERT_TRUE(ServiceStateDatabaseConnect(lib::Context()).ok());
    ASSERT_TRUE(EnsureEntitlementStateTable(lib::Context()).ok());
  }
  // gtest runs this also after a fatal failure in SetUp, so the connection may be null and the
  // database may not exist. The drop comes last; FORCE makes PostgreSQL end sessions still open on
  // the database, which would otherwise block it.
  void TearDown() override {
    if (auto db = serviceStateDB()) (void)db->SQLDB()->Close();
    AdminHandlerTest::TearDown();
    (void)ambry::testing::ExecAdmin("DROP DATABASE IF EXISTS \"" + stateDB_ + "\" WITH (FORCE)");
  }
  // The driver's log entries with that message.
  std::vector<json::Value> logged(std::string_view message) {
    std::vector<json::Value> out;
    std::istringstream in(driver_->log());
    for (std::string line; std::getline(in, line);) {
      lib::Result<json::Value> v = json::Parse(line);
      // A log line that is not JSON is skipped and does not fail the test.
      if (!v.ok()) continue;
      const json::Value* m = v->Find("message");
      // The whole message must match. m points into *v, so the move comes after the comparison and
      // m is not used again.
      if (m != nullptr && m->is_string() && m->as_string() == message) out.push_back(std::move(*v));
    }
    return out;
  }

  std::string stateDB_;
};

// One PUT and its expected result: refused lists the scopes to turn down, and answer is the exact
// body text. An empty answer leaves the body unchecked, as for the unknown name, where only the
// status counts.
struct SetCase {
  const char* name;
  std::vector<std::string> refused;
  std::string body;
  int status;
  std::string answer;
};

// The number 12345678901234567890 is above the int64 maximum of 9223372036854775807 and has no
// exact double, so a detour through either type would change its digits. The two cases without a
// name differ in where they stop: a null element reaches the handler and gives 400, an object
// lacking the member is refused earlier with 422.
std::vector<SetCase> setCases() {
  const std::string refused = R"({"code":"NotAuthorized","message":"not authorized"})";
  return {
      {"provision", {}, R"([{"name":"system.ambry.database","value":{"size":"small"}}])", 200,
       R"([{"name":"system.ambry.database","status":"provisioned","value":{"size":"small"}}])"},
      {"large numbers keep their digits", {},
       R"([{"name":"system.ambry.database","value":{"n":12345678901234567890}}])", 200,
       R"([{"name":"system.ambry.database","status":"provisioned","value":{"n":12345678901234567890}}])"},
      {"write scope refused", {"ambry.entitlements.write"},
       R"([{"name":"system.ambry.database","value":{}}])", 403, refused},
      {"null element", {}, "[null]", 400,
       R"({"code":"InvalidFields","message":"entitlement name is required"})"},
      {"null body", {}, "null", 400, R"({"code":"InvalidFields","message":"entitlements body must be an array"})"},
      {"element without name is the binder's refusal", {}, R"([{"value":1}])", 422,
       R"({"code":"UnprocessableEntity","message":"name in body is required"})"},
      {"unknown name is the store's refusal", {}, R"([{"name":"other","value":{}}])", 400, ""},
  };
}

TEST_F(EntitlementHandlersTest, SetAnswers) {
  for (const SetCase& tc : setCases()) {
    SCOPED_TRACE(tc.name);
    // A new tenant per case, so that entitlements provisioned by one case cannot show up in the
    // answer of the next.
    const std::string t = newTenantName("ent");
    // auth_ is shared by the whole loop; without this the refused write scope would also turn down
    // the cases after it.
    auth_->refusals.clear();
    for (const std::string& scope : tc.refused) auth_->refusals.push_back({scope, errors::ErrNotAuthorized});
    ops::TestAnswer a = serve(ops::PutRequest(kPath, tc.body), t);
    EXPECT_EQ(a.status, tc.status) << a.body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(Text(a), tc.answer);
    }
  }
  auth_->refusals.clear();
}

TEST_F(EntitlementHandlersTest, GetAfterSetAndWithdrawal) {
  const std::string t = newTenantName("entget");
  ops::TestAnswer set = serve(ops::PutRequest(kPath, R"([{"name":"system.ambry.database","value":{"size":"small"}}])"), t);
  ASSERT_EQ(set.status, 200) << set.body;
  ops::TestAnswer got = serve(ops::GetRequest(kPath), t);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Text(got), R"([{"name":"system.ambry.database","status":"provisioned","value":{"size":"small"}}])");

  // Read before the second PUT below, which succeeds too and would log another Set line, breaking
  // the count of one.
  const std::vector<json::Value> setLines = logged("Set entitlements request completed");
  ASSERT_EQ(setLines.size(), 1u);
  const std::vector<json::Value> getLines = logged("Get entitlements request completed");
  ASSERT_EQ(getLines.size(), 1u);
  for (const json::Value& line : {setLines[0], getLines[0]}) {
    EXPECT_EQ(line.Find("tenant")->as_string(), t);
    EXPECT_EQ(line.Find("appClientId")->as_string(), "app1");
    EXPECT_EQ(json::Serialize(*line.Find("entitlementCount")), "1");
    EXPECT_EQ(json::Serialize(*line.Find("entitlementStates")), R"(["system.ambry.database=provisioned"])");
  }

  // An empty list withdraws what was set before. The answer still names the entitlement, now
  // "deleting" and with its old value, so the states returned can hold names the request did not.
  ops::TestAnswer withdrawn = serve(ops::PutRequest(kPath, "[]"), t);
  EXPECT_EQ(withdrawn.status, 200) << withdrawn.body;
  EXPECT_EQ(Text(withdrawn), R"([{"name":"system.ambry.database","status":"deleting","value":{"size":"small"}}])");

  // Added last, because the GET above needs this scope to be granted.
  auth_->refusals.push_back({"ambry.entitlements.read", errors::ErrNotAuthorized});
  ops::TestAnswer refused = serve(ops::GetRequest(kPath), t);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Text(refused), R"({"code":"NotAuthorized","message":"not authorized"})");
}

// A null value is accepted and becomes "{}", and a large number keeps its digits in the request
// text. The nameless third element then makes the same body fail as a whole, although its first
// two elements are good.
TEST(EntitlementValueTest, Requests) {
  std::vector<std::optional<models::EntitlementRequest>> body;
  body.push_back(models::EntitlementRequest{"system.ambry.database", json::Value()});
  body.push_back(models::EntitlementRequest{"b", *json::Parse(R"({"n":12345678901234567890})")});
  lib::Result<std::vector<EntitlementRequest>> got = toEntitlementRequests(body);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Value, "{}");
  EXPECT_EQ((*got)[1].Name, "b");
  EXPECT_EQ((*got)[1].Value, R"({"n":12345678901234567890})");
  body.push_back(models::EntitlementRequest{std::nullopt, json::Value(1)});
  got = toEntitlementRequests(body);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "entitlement name is required");
}

// Compares serialised text, so the order of members counts too: a replaced "error" keeps its
// place, and an added one goes to the end.
TEST(EntitlementValueTest, Values) {
  struct Case {
    const char* name;
    const char* status;
    const char* value;
    const char* error;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"failed object gets the error", "failed", R"({"a":1})", "E", R"({"a":1,"error":"E"})"},
      {"failed object replaces an error member", "failed", R"({"error":"old","a":1})", "E", R"({"error":"E","a":1})"},
      {"failed list is wrapped", "failed", "[1,2]", "E", R"({"value":[1,2],"error":"E"})"},
      {"failed text is wrapped", "failed", R"("x")", "E", R"({"value":"x","error":"E"})"},
      {"failed without message unchanged", "failed", "[1,2]", "", "[1,2]"},
      {"provisioned keeps its value", "provisioned", R"({"a":1})", "E", R"({"a":1})"},
      {"invalid JSON", "provisioned", "{x", "", "{}"},
      {"null", "provisioned", "null", "", "{}"},
      {"empty", "provisioned", "", "", "{}"},
      {"invalid JSON of a failed state", "failed", "{x", "E", R"({"error":"E"})"},
      {"exact digits", "provisioned", R"({"n":12345678901234567890})", "", R"({"n":12345678901234567890})"},
  };
  for (const Case& c : cases) {
    EntitlementState s{"t", "app", "system.ambry.database", c.value, c.status, c.error};
    EXPECT_EQ(json::Serialize(entitlementValue(s)), c.want) << c.name;
  }
  // The failed state carries the message "E", yet its summary is just "x=failed".
  EXPECT_EQ(entitlementStateSummaries({EntitlementState{"t", "a", "x", "{}", "failed", "E"},
                                       EntitlementState{"t", "a", "y", "{}", "deleting", ""}}),
            (std::vector<std::string>{"x=failed", "y=deleting"}));
}

}  // namespace
}  // namespace ambry::handlers
