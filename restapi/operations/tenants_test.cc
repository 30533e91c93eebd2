/*
 * Drives the four tenant operations through the router with stub handlers and checks the binding
 * of body, path and header as well as the form of the answers. The constructor installs the stubs;
 * they record into the fixture's members, which the tests read after each request. Creation is
 * tested with a table of bodies, the other three operations with single requests.
 */
#include "restapi/operations/tenants.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class TenantsTest : public ::testing::Test {
 protected:
  TenantsTest() {
    // Without an answer function the stub returns no responder, so the 201 in the table is the
    // operation's own default.
    driver_.Stub<CreateTenant>(create_);
    driver_.StubAnswer<DeleteTenant, DeleteTenantNoContent>(delete_);
    // Reads encoding_ at each request, so a test can change it between calls.
    driver_.Stub<GetTenant>(get_, [this](GetTenantParams&) -> ResponderPtr {
      return GetTenantOK{}.WithContentEncoding(encoding_);
    });
    driver_.StubAnswer<GetEntitlements, GetEntitlementsOK>(entitlements_);
  }

  RouterDriver driver_;
  StubCalls<CreateTenantParams> create_;
  StubCalls<DeleteTenantParams> delete_;
  StubCalls<GetTenantParams> get_;
  StubCalls<GetEntitlementsParams> entitlements_;
  std::string encoding_;
};

TEST_F(TenantsTest, CreateTenantBody) {
  const std::string name45 = repeat("a", 45);
  // Each letter is two bytes in UTF-8; a limit counted in bytes would refuse this name.
  const std::string wide45 = repeat("\xc3\xa9", 45);  // 90 bytes
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Headers headers;
    int status;
    const char* code;
    const char* message;  // nullptr: any
    std::string tenant;   // of a bound request
  };
  // Length failures give 400 with InvalidName, a body that is not a JSON string gives 400 with
  // InvalidJSON, and no body gives 422. null counts as an empty text, so it fails on length. The
  // last row's body is broken too, yet the token is what gets reported.
  const Case cases[] = {
      {"45 characters", "\"" + name45 + "\"", {}, 201, "", "", name45},
      {"45 characters in 90 bytes", "\"" + wide45 + "\"", {}, 201, "", "", wide45},
      {"46 characters", "\"" + name45 + "b\"", {}, 400, "InvalidName", "tenant in body should be at most 45 chars long",
       ""},
      {"empty text", "\"\"", {}, 400, "InvalidName", "tenant in body should be at least 1 chars long", ""},
      {"null", "null", {}, 400, "InvalidName", "tenant in body should be at least 1 chars long", ""},
      {"object", R"({"tenant":"t"})", {}, 400, "InvalidJSON", nullptr, ""},
      {"number", "12", {}, 400, "InvalidJSON", nullptr, ""},
      {"unquoted name", "t1", {}, 400, "InvalidJSON", nullptr, ""},
      {"no body", std::nullopt, {}, 422, "UnprocessableEntity", "tenant in body is required", ""},
      {"empty body", "", {}, 422, "UnprocessableEntity", "tenant in body is required", ""},
      {"bad token first", "{", {{"Authorization", "Bearer"}}, 422, "UnprocessableEntity",
       "Authorization in header should match '^Bearer .+'", ""},
  };
  for (const Case& c : cases) {
    // Clears the previous case's record in place; the stub goes on writing to this same object.
    create_ = {};
    TestAnswer a = driver_.Serve(NewRequest("POST", "/system/ambry/v1beta1/tenants", c.body, c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 201) {
      // Stops the test if the stub was not called, since last would be empty in the next line.
      ASSERT_EQ(create_.calls, 1) << c.name;
      EXPECT_EQ(create_.last->Tenant, c.tenant) << c.name;
      continue;
    }
    // A refused request must not reach the handler.
    EXPECT_EQ(create_.calls, 0) << c.name;
    ExpectCodeAndMessage(a, c.code, c.message, c.name);
  }
}

TEST_F(TenantsTest, PathOperations) {
  // "t%201" is one path segment and must arrive decoded, as "t 1".
  TestAnswer del = driver_.Serve(NewRequest("DELETE", "/system/ambry/v1beta1/tenants/t%201", std::nullopt));
  EXPECT_EQ(del.status, 204);
  EXPECT_FALSE(del.headers.Has("Content-Type"));
  EXPECT_EQ(del.body, "");
  ASSERT_EQ(delete_.calls, 1);
  EXPECT_EQ(delete_.last->Tenant, "t 1");

  // The tenant and the application are both taken from the path; the token is handed on whole,
  // with its "Bearer " prefix.
  TestAnswer ent = driver_.Serve(
      NewRequest("GET", "/t1/ambry/v1alpha1/commerce/subscribed-apps/app-9/entitlements", std::nullopt,
              {{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(ent.status, 200);
  EXPECT_EQ(ent.body, "[]\n") << "an absent list is written as []";
  ASSERT_EQ(entitlements_.calls, 1);
  EXPECT_EQ(entitlements_.last->AppClientID, "app-9");
  EXPECT_EQ(entitlements_.last->Tenant, "t1");
  EXPECT_EQ(entitlements_.last->Authorization, "Bearer tok");

  // The encoding to set, and whether the header is then expected: an empty value must leave it
  // out, not send it empty.
  const std::pair<const char*, bool> encodings[] = {{"", false}, {"gzip", true}};
  for (const auto& [encoding, present] : encodings) {
    // Must be set before the request, as the stub reads it while answering.
    encoding_ = encoding;
    TestAnswer a = driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1", std::nullopt));
    EXPECT_EQ(a.status, 200) << encoding;
    EXPECT_EQ(a.body, "") << encoding << ": no payload, only the status";
    EXPECT_EQ(a.headers.Has("Content-Encoding"), present) << encoding;
  }
  // This is the record of the last round, with "gzip"; both rounds asked for the same tenant.
  EXPECT_EQ(get_.last->Tenant, "t1");
}

}  // namespace
}  // namespace restapi::operations
