// Shared set-up of the in-memory identity service tests: a service on a
// fake clock whose own principal is "admin" (token "admin-token"), the
// principals alice and bob with tokens of their own, and clones acting
// with a given token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base64/base64.h"
#include "lib/runtime/fake_clock.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/mocks/client.h"

namespace lib::tavrin::identity::mocks {

// An unsigned token of three parts whose claims are the given JSON text.
inline std::string unsignedToken(std::string_view claims) {
  return lib::base64::EncodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + lib::base64::EncodeBase64Url(claims) +
         "." + lib::base64::EncodeBase64Url("unsigned");
}

// The error's status code; 0 when it is no identity error.
inline int statusOf(const Error& err) {
  const httpx::IdentityError* e = httpx::AsIdentityError(err);
  return e ? e->StatusCode : 0;
}

struct MockServiceTest : ::testing::Test {
  std::shared_ptr<lib::runtime::FakeClock> clock = std::make_shared<lib::runtime::FakeClock>();
  Context ctx;
  std::shared_ptr<mockAPIClient> client = NewMockClientWithPrincipal(
      MockPrincipal{"admin", "admin-token", "", "user"}, {},
      {MockPrincipal{"admin", "admin-token", "", "user"}, MockPrincipal{"alice", "alice-token", "", "user"},
       MockPrincipal{"bob", "bob-token", "", "service"}},
      {}, {}, clock);

  std::shared_ptr<mockAPIClient> as(std::string_view token) const {
    return std::static_pointer_cast<mockAPIClient>(client->CloneWithToken(token));
  }
  DateTime now() const { return toDateTime(clock->WallNow()); }
  // Creates tenant (by admin) and fails the test when that fails.
  void tenant(std::string_view name) const { ASSERT_TRUE(client->CreateTenant(ctx, name).ok()) << name; }
};

}  // namespace lib::tavrin::identity::mocks
