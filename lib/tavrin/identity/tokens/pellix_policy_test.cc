/*
 * Tests the Pellix policy and its authorization source against a fake Trova client, without any
 * network. Each test loads fixed answers into a shared Calls record, runs the policy, then checks
 * the result and the log of calls made. Every clone of the client writes to that same record, so a
 * call made on a per-request copy is still seen, together with the token and tenant the copy
 * carried. The log is compared as a whole, so an extra call fails a test just as a missing one
 * does.
 */
#include "lib/tavrin/identity/tokens/pellix_policy.h"

#include <gtest/gtest.h>

#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::tokens {
namespace {

// A runtime client that answers from fixed data and records each call
// with the token and tenant of the clone it ran on.
struct Calls {
  std::vector<std::string> log;
  std::vector<runtime::PermissionSet> sets;
  std::vector<std::string> member;
  runtime::ValidateInfo validated;
};

class RecordingClient : public trova::RuntimeClient {
 public:
  explicit RecordingClient(std::shared_ptr<Calls> calls, std::string token = "", std::string tenant = "")
      : calls_(std::move(calls)), token_(std::move(token)), tenant_(std::move(tenant)) {}
  // Clones share calls_ but not identity: each changes one of token and tenant and keeps the
  // other, so the order of cloning does not matter.
  std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view tenant) const override {
    return std::make_shared<RecordingClient>(calls_, token_, std::string(tenant));
  }
  std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view token) const override {
    return std::make_shared<RecordingClient>(calls_, std::string(token), tenant_);
  }
  // Answers with an empty key set and leaves no log entry.
  Result<trova::TrovaPublicKeys> GetTrovaSigningKeys(const Context&) override { return trova::TrovaPublicKeys{}; }
  Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context&, std::string_view tenant) override {
    record("GetTokenPermissions " + std::string(tenant));
    return calls_->sets;
  }
  Result<trova::PermissionList> ListMemberPermissions(const Context&, std::string_view tenant, std::string_view member,
                                                      const std::optional<std::vector<httpx::Params>>&) override {
    record("ListMemberPermissions " + std::string(tenant) + " " + std::string(member));
    trova::PermissionList l;
    l.Items = calls_->member;
    return l;
  }
  Result<runtime::ValidateInfo> ValidateToken(const Context&, std::string_view tenant,
                                              const std::optional<std::vector<std::string>>&) override {
    record("ValidateToken " + std::string(tenant));
    return calls_->validated;
  }

 private:
  // The tenant before "as" is the call's argument, the one after "@" belongs to the clone.
  // "GetTokenPermissions acme as tok@acme" shows both were set.
  void record(std::string what) { calls_->log.push_back(what + " as " + token_ + "@" + tenant_); }
  std::shared_ptr<Calls> calls_;
  std::string token_, tenant_;
};

struct PellixPolicyTest : ::testing::Test {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<trova::RuntimeClient> client = std::make_shared<RecordingClient>(calls);
  pellixTokenPolicy policy;

  RuntimeContextInput input() { return RuntimeContextInput{"tok", "acme", "acme", client}; }
  // Dereferences without a check, so call it only on a context that EnrichContext returned
  // successfully.
  std::vector<std::string> permissions(const Context& c) {
    return *runtime::ValueFrom<std::vector<std::string>>(c, runtime::IdentityPrincipalPermissionsContextKey,
                                                         runtime::ErrUnauthorized());
  }
};

TEST_F(PellixPolicyTest, ValidateAsksTrovaWithTheRequestToken) {
  calls->validated.Name = "u1";
  Result<runtime::ValidateInfo> info = policy.Validate(Context(), input());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Name, "u1");
  // Nothing follows "@" because Validate clones with the token only and passes the tenant as an
  // argument.
  EXPECT_EQ(calls->log, (std::vector<std::string>{"ValidateToken acme as tok@"}));
  RuntimeContextInput none = input();
  none.RuntimeClient = nullptr;
  EXPECT_TRUE(policy.Validate(Context(), none).error().Is(errPellixValidatorNotConfigured()));
}

TEST_F(PellixPolicyTest, ApiKeyGetsItsOwnLastSetOnly) {
  // Each decoy tests one condition: "other" has the wrong name, the "user" set the wrong kind, and
  // "acme:first:a.b" matches but is replaced by the later match "acme:own:a.b".
  calls->sets = {
      {"api_key", "other", std::vector<std::string>{"acme:x:a.b"}},
      {"api_key", "key1", std::vector<std::string>{"acme:first:a.b"}},
      {"user", "key1", std::vector<std::string>{"acme:user:a.b"}},
      {"api_key", "key1", std::vector<std::string>{"acme:own:a.b"}},
  };
  runtime::ValidateInfo info;
  info.Name = "key1";
  info.Kind = "api_key";
  Result<Context> c = policy.EnrichContext(Context(), &info, input());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(permissions(*c), (std::vector<std::string>{"acme:own:a.b"}));
  // One fetch, on a clone that carries both the request's token and its tenant.
  EXPECT_EQ(calls->log, (std::vector<std::string>{"GetTokenPermissions acme as tok@acme"}));

  // A key without a set of its own gets nothing, and the request goes on.
  info.Name = "key2";
  c = policy.EnrichContext(Context(), &info, input());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(permissions(*c).empty());
}

TEST_F(PellixPolicyTest, MemberPermissionsAndTheContextEntries) {
  calls->member = {"acme:m:a.b"};
  runtime::ValidateInfo info;
  info.Name = "u1";
  info.SubjectType = "User";
  info.Kind = "user";
  // info.SubjectType is "User" here, yet the context must end up with "PellixAllUsers", which
  // proves the policy's later write wins.
  Result<Context> c = policy.EnrichContext(Context(), &info, input());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(permissions(*c), (std::vector<std::string>{"acme:m:a.b"}));
  EXPECT_EQ(calls->log, (std::vector<std::string>{"ListMemberPermissions acme u1 as tok@acme"}));
  auto text = [&](const runtime::ContextKey& k) {
    return *runtime::ValueFrom<std::string>(*c, k, runtime::ErrUnauthorized());
  };
  EXPECT_EQ(text(runtime::IdentitySubjectTypeContextKey), "PellixAllUsers");
  // The info had no tenant: the request's stands in.
  EXPECT_EQ(text(runtime::IdentityTenantContextKey), "acme");
  EXPECT_EQ(text(runtime::IdentityPrincipalNameContextKey), "u1");
  EXPECT_EQ(runtime::ValueFrom<runtime::TokenTypeDetail>(*c, runtime::IdentityTokenTypeDetailContextKey,
                                                         runtime::ErrUnauthorized())
                ->value,
            "pellix");
  auto stored = runtime::ValueFrom<std::shared_ptr<trova::RuntimeClient>>(*c, runtime::IdentityClientContextKey,
                                                                          runtime::ErrUnauthorized());
  ASSERT_TRUE(stored.ok());
  EXPECT_NE(stored->get(), client.get());  // a per-request copy

  // A blank name costs no call.
  calls->log.clear();
  // The log is emptied first so that the check below sees only this call. Two spaces are used
  // rather than "" to show that whitespace counts as blank.
  info.Name = "  ";
  c = policy.EnrichContext(Context(), &info, input());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(permissions(*c).empty());
  EXPECT_TRUE(calls->log.empty());

  // A null info is refused before the client is looked at; the missing client is then tested with
  // a valid info.
  EXPECT_TRUE(policy.EnrichContext(Context(), nullptr, input()).error().Is(authz::ErrNotAuthorized()));
  RuntimeContextInput none = input();
  none.RuntimeClient = nullptr;
  EXPECT_TRUE(policy.EnrichContext(Context(), &info, none).error().Is(errPellixValidatorNotConfigured()));
}

TEST_F(PellixPolicyTest, AuthorizeChecksScopesWithoutWideningApiKeys) {
  // key2's string would grant the scope and resource asked for below, so key1 passes only if the
  // sets were wrongly merged.
  calls->sets = {
      {"api_key", "key1", std::vector<std::string>{}},
      {"api_key", "key2", std::vector<std::string>{"acme:ambry.*:ambry.records.read"}},
  };
  runtime::ValidateInfo info;
  info.Name = "key1";
  info.Kind = "api_key";
  Result<Context> c = policy.EnrichContext(Context(), &info, input());
  ASSERT_TRUE(c.ok());
  // These are the two members Authorize reads. For key1 the context's list is empty, so the source
  // fetches the sets again, finds key1's own empty one and refuses.
  json::Value ac{json::Object{}};
  ac.Set("scope", json::Value("ambry.records.read"));
  ac.Set("resource", json::Value("acme:ambry.c1"));
  // key1's own set is empty: another key's strings must not grant it.
  EXPECT_TRUE(policy.Authorize(*c, &info, ac, {}).Is(authz::ErrNotAuthorized()));

  info.Name = "key2";
  c = policy.EnrichContext(Context(), &info, input());
  ASSERT_TRUE(c.ok());
  // Drops the fetch made by EnrichContext, leaving only what Authorize itself might call.
  calls->log.clear();
  EXPECT_TRUE(policy.Authorize(*c, &info, ac, {}).ok());
  EXPECT_TRUE(calls->log.empty());  // the context's strings, no call

  // With no "scope" member the scope reads as "", and the request is refused although key2's
  // strings are at hand.
  json::Value empty_scope{json::Object{}};
  empty_scope.Set("resource", json::Value("acme:ambry.c1"));
  EXPECT_TRUE(policy.Authorize(*c, &info, empty_scope, {}).Is(authz::ErrEmptyScopeResource()));
  // A bare context, one that never went through EnrichContext, fails at the source lookup, before
  // scope or permissions matter.
  EXPECT_TRUE(policy.Authorize(Context(), &info, ac, {}).Is(authz::ErrNoAuthorizationSourceSet()));
}

// Calls the source directly with an empty permission list, the case in which it must fetch for
// itself.
TEST(PellixAuthorizationSource, FetchesWhenTheRequestHasNoStrings) {
  auto calls = std::make_shared<Calls>();
  calls->member = {"acme:ambry.*:ambry.records.read"};
  auto client = std::make_shared<RecordingClient>(calls, "tok", "acme");
  // The kind "user" with a non-blank principal leads to ListMemberPermissions; an "api_key" would
  // lead to GetTokenPermissions.
  pellixAuthorizationSource member(client, "acme", "u1", "user");
  authz::AuthorizationRequest req;
  req.Scope = "ambry.records.read";
  req.Resource = "acme:ambry.c1";
  EXPECT_TRUE(member.Authorize(Context(), req).ok());
  EXPECT_EQ(calls->log, (std::vector<std::string>{"ListMemberPermissions acme u1 as tok@acme"}));
  // The fetched string names only ambry.records.read, so the same resource with the write scope is
  // refused.
  req.Scope = "ambry.records.write";
  EXPECT_TRUE(member.Authorize(Context(), req).Is(authz::ErrNotAuthorized()));
}

}  // namespace
}  // namespace lib::tavrin::identity::tokens
