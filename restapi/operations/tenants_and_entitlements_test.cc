/*
 * Sends requests for the three administrative operations through the router to stub handlers, and
 * checks both the answer and what the handler was given. The fixture installs the stubs before any
 * request, and each stub writes its call count and last record into a member of the fixture. A
 * refused request is recognised by its error answer together with a count that did not move.
 */
#include "restapi/operations/tenants_and_entitlements.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "restapi/operations/router_driver.h"

namespace restapi::operations {
namespace {

// The "%20" shows that path values are decoded: the handler must see "app 1".
constexpr const char* kEntitlementsPath = "/t1/ambry/v1alpha1/commerce/subscribed-apps/app%201/entitlements";

class TenantsAndEntitlementsTest : public ::testing::Test {
 protected:
  TenantsAndEntitlementsTest() {
    // As the real handler outside development mode.
    driver_.Stub<ListTenants>(tenants_, [](ListTenantsParams&) -> ResponderPtr {
      return ListTenantsDefault{}.WithStatusCode(403).WithPayload(ErrorBody("NotAuthorized", "not authorized"));
    });
    // Captures this so that a test can flip healthy_ between two requests without a new stub.
    driver_.Stub<Ping>(ping_, [this](PingParams&) -> ResponderPtr {
      models::PingResponse r;
      r.Status = healthy_ ? "healthy" : "unhealthy";
      if (!healthy_) r.ErrorMessage = "connection refused";
      return PingOK{}.WithPayload(std::move(r));
    });
    // The answer carries no list, so a 200 has the body "[]" whatever was sent.
    driver_.StubAnswer<SetEntitlements, SetEntitlementsOK>(set_);
  }

  // The stubs in the driver hold references to the members below, so these must not be replaced by
  // other objects while requests are served.
  RouterDriver driver_;
  StubCalls<ListTenantsParams> tenants_;
  StubCalls<PingParams> ping_;
  StubCalls<SetEntitlementsParams> set_;
  bool healthy_ = true;
};

TEST_F(TenantsAndEntitlementsTest, ListTenantsHasNoTenant) {
  // The query names a tenant on purpose: the record must still have no such key.
  TestAnswer a = driver_.Serve(NewRequest("GET", "/system/ambry/v1beta1/tenants?tenant=t1"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "NotAuthorized");
  EXPECT_EQ(a.message(), "not authorized");
  ASSERT_EQ(tenants_.calls, 1);
  // No token was sent and the stub was still called: the header may be absent, but when present it
  // must match the pattern.
  EXPECT_EQ(tenants_.last->Authorization, std::nullopt);
  EXPECT_EQ(tenants_.last->ToJSON().Find("Tenant"), nullptr);

  // "Bearer " has nothing after the space, so ".+" fails. The count stays 1 because the handler is
  // not reached.
  TestAnswer token =
      driver_.Serve(NewRequest("GET", "/system/ambry/v1beta1/tenants", std::nullopt, {{"Authorization", "Bearer "}}));
  EXPECT_EQ(token.status, 422);
  EXPECT_EQ(token.message(), "Authorization in header should match '^Bearer .+'");
  EXPECT_EQ(tenants_.calls, 1);
}

TEST_F(TenantsAndEntitlementsTest, PingAnswers200WhateverTheDatabase) {
  TestAnswer up = driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/ping"));
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.body, "{\"status\":\"healthy\"}\n") << "no errorMessage key when healthy";
  ASSERT_EQ(ping_.calls, 1);
  EXPECT_EQ(ping_.last->Tenant, "t1");

  healthy_ = false;
  TestAnswer down = driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/ping"));
  EXPECT_EQ(down.status, 200);
  // The keys are written in alphabetical order, and the body ends with a newline.
  EXPECT_EQ(down.body, "{\"errorMessage\":\"connection refused\",\"status\":\"unhealthy\"}\n");

  // The pattern is case-sensitive, so "bearer x" is refused. This failure comes before the
  // handler, so it is a 422 and not PingOK's 200; the count of 2 is from the two pings above.
  TestAnswer token =
      driver_.Serve(NewRequest("GET", "/t1/ambry/v1beta1/ping", std::nullopt, {{"Authorization", "bearer x"}}));
  EXPECT_EQ(token.status, 422);
  EXPECT_EQ(token.code(), "UnprocessableEntity");
  EXPECT_EQ(token.message(), "Authorization in header should match '^Bearer .+'");
  EXPECT_EQ(ping_.calls, 2);
}

TEST_F(TenantsAndEntitlementsTest, SetEntitlementsBinding) {
  struct Case {
    const char* name;
    std::optional<std::string> body;
    Headers headers;
    int status;
    const char* code = "";
    const char* message = "";                     // nullptr: the decoder's wording
    std::optional<size_t> stored = std::nullopt;  // elements bound; nullopt: absent list
  };
  // Three kinds of outcome: JSON that does not fit the list gives 400, a missing body or member
  // gives 422, the rest is bound. In the row with three elements, the second lacks its value and
  // the third its name; only the second is reported. The last row's body would give 400 by itself,
  // but the token is reported first.
  const Case cases[] = {
      {"empty list is an empty goal", "[]", {}, 200, "", "", 0},
      {"null body is an absent list", "null", {}, 200},
      {"null element passes", R"([null,{"name":"a","value":1}])", {}, 200, "", "", 2},
      {"no body", std::nullopt, {}, 422, "UnprocessableEntity", "entitlements in body is required"},
      {"empty body", "", {}, 422, "UnprocessableEntity", "entitlements in body is required"},
      {"blank body", "  ", {}, 422, "UnprocessableEntity", "entitlements in body is required"},
      {"object", "{}", {}, 400, "InvalidJSON", nullptr},
      {"list of numbers", "[1]", {}, 400, "InvalidJSON", nullptr},
      {"value missing", R"([{"name":"a"}])", {}, 422, "UnprocessableEntity", "value in body is required"},
      {"value null", R"([{"name":"a","value":null}])", {}, 422, "UnprocessableEntity", "value in body is required"},
      {"name missing", R"([{"value":true}])", {}, 422, "UnprocessableEntity", "name in body is required"},
      {"only the first failing element",
       R"([{"name":"a","value":1},{"name":"b"},{"value":2}])",
       {},
       422,
       "UnprocessableEntity",
       "value in body is required"},
      {"token first",
       "{}",
       {{"Authorization", "x"}},
       422,
       "UnprocessableEntity",
       "Authorization in header should match '^Bearer .+'"},
  };
  for (const Case& c : cases) {
    // Assigned in place, since the stub keeps a reference to set_; without the reset, counts would
    // add up over the cases.
    set_ = {};
    TestAnswer a = driver_.Serve(NewRequest("PUT", kEntitlementsPath, c.body, c.headers));
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(set_.calls, 0) << c.name;
      ExpectCodeAndMessage(a, c.code, c.message, c.name);
      // Nothing was bound, so set_.last is empty and must not be read.
      continue;
    }
    ASSERT_EQ(set_.calls, 1) << c.name;
    const SetEntitlementsParams& p = *set_.last;
    EXPECT_EQ(p.AppClientID, "app 1") << c.name;
    EXPECT_EQ(p.Tenant, "t1") << c.name;
    // Keeps an absent list apart from an empty one: "null" binds no list, "[]" binds one of size
    // 0.
    EXPECT_EQ(p.Entitlements.has_value(), c.stored.has_value()) << c.name;
    // EXPECT does not stop the case, so both sides are checked again before they are dereferenced.
    if (p.Entitlements && c.stored) {
      EXPECT_EQ(p.Entitlements->size(), *c.stored) << c.name;
    }
    EXPECT_EQ(a.body, "[]\n") << c.name;
  }
}

}  // namespace
}  // namespace restapi::operations
