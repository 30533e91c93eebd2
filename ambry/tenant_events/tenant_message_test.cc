/*
 * Checks the parser against a table of accepted and rejected bodies, the acknowledgement byte for
 * byte, and the operation names used as labels.
 */
#include "ambry/tenant_events/tenant_message.h"

#include <gtest/gtest.h>

namespace ambry {
namespace {

TEST(TenantMessageTest, Parse) {
  // The text fields default to empty, so a rejected body needs only its first three values, and an
  // accepted one lists what the parser should return.
  struct Case {
    std::string what, body;
    bool ok;
    std::string tenant = "", action = "", request = "", time = "";
  } cases[] = {
      {"exact keys", R"({"TenantID":"t1","Action":"tenant_delete","RequestID":"r1"})", true, "t1", "tenant_delete",
       "r1", ""},
      {"lower-case keys", R"({"tenantid":"t2","action":"tenant_delete","requestid":"r2"})", true, "t2",
       "tenant_delete", "r2", ""},
      {"exact match wins", R"({"tenantid":"lower","TenantID":"exact"})", true, "exact", "", "", ""},
      {"unknown keys ignored, nulls empty", R"({"Other":1,"TenantID":null,"Action":"x"})", true, "", "x", "", ""},
      {"null body", "null", true, "", "", "", ""},
      {"time", R"({"TenantID":"t","Time":"2024-03-05T07:08:09.5+01:00"})", true, "t", "", "", "2024-03-05T07:08:09.5+01:00"},
      {"not JSON", "{nope", false},
      {"an array", "[1]", false},
      {"a number for a text", R"({"TenantID":5})", false},
      {"time not RFC 3339", R"({"Time":"yesterday"})", false},
      {"time as a number", R"({"Time":1700000000})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = parseMessage(c.body);
    ASSERT_EQ(m.ok(), c.ok) << (m.ok() ? "" : m.error().Message());
    // A failed result holds no message, so the field checks must be skipped.
    if (!c.ok) continue;
    EXPECT_EQ(m->TenantID, c.tenant);
    EXPECT_EQ(m->Action, c.action);
    EXPECT_EQ(m->RequestID, c.request);
    EXPECT_EQ(m->Time.value_or(""), c.time);
    // The parsed time is set exactly when a time was sent; both come from the same field.
    EXPECT_EQ(m->ParsedTime.has_value(), !c.time.empty());
  }
}

TEST(TenantMessageTest, NotificationBytes) {
  TenantMessage m;
  m.TenantID = "t<1>&";
  m.Action = "tenant_delete_done";
  m.RequestID = "r\"1";
  EXPECT_EQ(NotificationJSON(m, "ambry", "success"),
            R"({"action":"tenant_delete_done","serviceID":"ambry","status":"success","tenantID":"t\u003c1\u003e\u0026","version":1,"requestID":"r\"1"})");
  m = TenantMessage{};
  EXPECT_EQ(NotificationJSON(m, "ambry", "fail"),
            R"({"action":"","serviceID":"ambry","status":"fail","tenantID":"","version":1,"requestID":""})");
}

// The request and its acknowledgement share one name; any other action, even an empty one, comes
// back unchanged.
TEST(TenantMessageTest, OperationNames) {
  EXPECT_EQ(OperationString("tenant_delete"), "deleteTenant");
  EXPECT_EQ(OperationString("tenant_delete_done"), "deleteTenant");
  EXPECT_EQ(OperationString("tenant_create"), "tenant_create");
  EXPECT_EQ(OperationString(""), "");
}

}  // namespace
}  // namespace ambry
