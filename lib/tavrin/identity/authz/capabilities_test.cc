/*
 * Checks CheckCapabilities and AuthorizationSourceFrom against a fake source placed in a context,
 * and the error values they return. One test follows a question through to the recorded request
 * and its JSON; the other covers a context with no usable source.
 */
#include "lib/tavrin/identity/authz/capabilities.h"

#include <gtest/gtest.h>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::authz {
namespace {

// Gives back a preset answer and keeps a copy of each request, so a test can inspect what reached
// the source.
struct RecordingSource : AuthorizationSource {
  Error answer;
  std::vector<AuthorizationRequest> seen;
  Error Authorize(const lib::Context&, const AuthorizationRequest& request) override {
    seen.push_back(request);
    return answer;
  }
};

TEST(CapabilitiesTest, AskTheContextsSource) {
  auto source = std::make_shared<RecordingSource>();
  source->answer = ErrDeniedCapability();
  lib::json::Value auth_ctx = *lib::json::Parse(R"({"app":"a1"})");
  // The pointer is converted to AuthorizationSourcePtr because the lookup goes by that type; a
  // pointer to RecordingSource would count as another type.
  lib::Context ctx = runtime::WithValue(lib::Context(), runtime::IdentityAuthorizationSourceContextKey,
                                        AuthorizationSourcePtr(source));
  Error e = CheckCapabilities(ctx, auth_ctx, {"read", "write"});
  EXPECT_TRUE(e.Is(ErrDeniedCapability()));
  ASSERT_EQ(source->seen.size(), 1u);
  // The empty Scope, Resource and Permissions must leave no keys behind.
  EXPECT_EQ(lib::json::Serialize(MarshalJSON(source->seen[0])), R"({"context":{"app":"a1"},"capabilities":["read","write"]})");
}

TEST(CapabilitiesTest, NoSourceIs422) {
  Error e = CheckCapabilities(lib::Context(), {}, {"read"});
  ASSERT_TRUE(e.Is(ErrNoAuthorizationSourceSet()));
  EXPECT_EQ(httpx::AsIdentityError(e)->StatusCode, 422);
  EXPECT_EQ(httpx::AsIdentityError(e)->Message_, "no authorization source set on the context");
  // A source stored as another type is not found either.
  lib::Context wrong = runtime::WithValue(lib::Context(), runtime::IdentityAuthorizationSourceContextKey,
                                          std::string("not a source"));
  EXPECT_TRUE(AuthorizationSourceFrom(wrong).error().Is(ErrNoAuthorizationSourceSet()));
  EXPECT_TRUE(ErrNoOstreldClientSet().Is(ErrNoAuthorizationSourceSet()));
  EXPECT_EQ(httpx::AsIdentityError(ErrDeniedCapability())->Status, "Forbidden");
}

}  // namespace
}  // namespace lib::tavrin::identity::authz
