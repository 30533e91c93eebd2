/*
 * Tests how the mock client validates tokens, lists their permissions, and issues and exchanges
 * them. Most cases set up a tenant and its members through the fixture's client, then ask as a
 * client holding some principal's token, so a change made through one client has to be visible
 * through another. Failures are compared by error identity or by message, because the order of the
 * checks decides which error a caller sees.
 */
#include <gtest/gtest.h>

#include "lib/jose/keys_fixture_test.h"
#include "lib/tavrin/identity/mocks/service_fixture_test.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::mocks {
namespace {

using Strings = std::vector<std::string>;
using TokenTest = MockServiceTest;

// Alice is a member of acme alone. A tenant without her, a tenant that does not exist and a token
// nobody holds must all give the same error.
TEST_F(TokenTest, ATokenValidatesInTheTenantsItsPrincipalIsAMemberOf) {
  tenant("acme");
  tenant("beta");
  ASSERT_TRUE(client->AddMember(ctx, "acme", "alice").ok());
  auto alice = as("alice-token");
  Result<runtime::ValidateInfo> info = alice->ValidateToken(ctx, "acme");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  // Comparing the whole struct also proves that the principal and tenant parts stay empty when no
  // include list is given.
  runtime::ValidateInfo want;
  want.Name = "alice";
  want.ClientId = "mockclient";
  EXPECT_EQ(*info, want);
  EXPECT_TRUE(alice->ValidateToken(ctx, "beta").error().Is(ErrMockNotAuthorized()));
  EXPECT_TRUE(alice->ValidateToken(ctx, "nowhere").error().Is(ErrMockNotAuthorized()));
  EXPECT_TRUE(as("stranger")->ValidateToken(ctx, "acme").error().Is(ErrMockNotAuthorized()));
  // Only tenant membership counts: a group of beta holding alice does not.
  ASSERT_TRUE(client->AddGroupMember(ctx, "beta", "tenant.users", "alice").ok());
  EXPECT_TRUE(alice->ValidateToken(ctx, "beta").error().Is(ErrMockNotAuthorized()));
  // The tenant's status is not looked at.
  ASSERT_FALSE(client->DeleteTenant(ctx, "acme"));
  EXPECT_TRUE(alice->ValidateToken(ctx, "acme").ok());
  // The service's own client has the empty token until it is cloned with one.
  auto dev = NewMockClientWithPrincipal(std::nullopt, {}, {}, {}, {}, clock);
  EXPECT_TRUE(dev->ValidateToken(ctx, "acme").error().Is(runtime::ErrNoTokenSet()));
}

TEST_F(TokenTest, IncludeValuesAskForThePrincipalAndTenantParts) {
  tenant("acme");
  ASSERT_TRUE(client->AddMember(ctx, "acme", "bob").ok());
  // A missing list and an empty one must act alike. The last row shows that matching is
  // case-sensitive and that unknown values are skipped, not refused.
  const struct {
    const char* name;
    std::optional<Strings> include;
    bool principal, tenant;
  } cases[] = {
      {"none", std::nullopt, false, false},
      {"empty", Strings{}, false, false},
      {"principal", Strings{"principal"}, true, false},
      {"tenant", Strings{"tenant"}, false, true},
      {"both, repeated", Strings{"tenant", "principal", "tenant"}, true, true},
      {"other case and others", Strings{"Principal", "TENANT", "groups"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<runtime::ValidateInfo> info = as("bob-token")->ValidateToken(ctx, "acme", c.include);
    ASSERT_TRUE(info.ok());
    // Starts empty and is filled only when the row asks for it, so each comparison also catches a
    // part that was filled without being asked for.
    runtime::Principal principal;
    if (c.principal) {
      principal.Name = "bob";
      principal.Kind = runtime::PrincipalKind{"service"};
    }
    runtime::Tenant tenant;
    if (c.tenant) tenant.Name = "acme";
    EXPECT_EQ(info->Principal_, principal);
    EXPECT_EQ(info->Tenant_, tenant);
    // The Kind of the info itself stays empty even when the principal part carries "service".
    EXPECT_EQ(info->Kind, "");
  }
}

// Three principals hold the token "same". With second and third as members, first is passed over
// and second wins, being earlier in the list; once first joins, it wins, though it was added last.
// So the order of the principals decides, not the order of joining.
TEST_F(TokenTest, TheFirstMemberPrincipalHoldingATokenWins) {
  auto shared = NewMockClientWithPrincipal(
      std::nullopt, {},
      {MockPrincipal{"first", "same", "", "user"}, MockPrincipal{"second", "same", "", "user"},
       MockPrincipal{"third", "same", "", "user"}},
      {}, {}, clock);
  ASSERT_TRUE(shared->CreateTenant(ctx, "acme", std::string("second")).ok());
  ASSERT_TRUE(shared->AddMember(ctx, "acme", "third").ok());
  auto clone = std::static_pointer_cast<mockAPIClient>(shared->CloneWithToken("same"));
  EXPECT_EQ(clone->ValidateToken(ctx, "acme")->Name, "second");
  // Made through shared but seen by clone: a clone works on the same state, not on a copy.
  ASSERT_TRUE(shared->AddMember(ctx, "acme", "first").ok());
  EXPECT_EQ(clone->ValidateToken(ctx, "acme")->Name, "first");
}

TEST_F(TokenTest, TokenPermissionsNameThePrincipalOfTheContext) {
  tenant("acme");
  auto admin = as("admin-token");
  // The context is read before the token.
  EXPECT_TRUE(as("")->GetTokenPermissions(ctx, "acme").error().Is(runtime::ErrNoPrincipalNameSet()));
  EXPECT_TRUE(admin->GetTokenPermissions(ctx, "acme").error().Is(runtime::ErrNoPrincipalNameSet()));
  // The name must be stored as a std::string, the type GetTokenPermissions asks the context for.
  const Context named = runtime::WithValue(ctx, runtime::IdentityPrincipalNameContextKey, std::string("admin"));
  EXPECT_TRUE(as("")->GetTokenPermissions(named, "acme").error().Is(runtime::ErrNoTokenSet()));
  Result<std::vector<runtime::PermissionSet>> sets = admin->GetTokenPermissions(named, "acme");
  ASSERT_TRUE(sets.ok());
  ASSERT_EQ(sets->size(), 1u);
  EXPECT_EQ((*sets)[0], (runtime::PermissionSet{"principal", "admin", Strings{"acme:*:identity.*.*"}}));
  // An unknown tenant is no error here, unlike in ValidateToken: the set is still returned, with
  // an empty permission list.
  EXPECT_EQ((*admin->GetTokenPermissions(named, "nowhere"))[0].Permissions, Strings{});
}

TEST_F(TokenTest, IssuedTokensAreAPlaceholderThatNeverValidates) {
  tenant("acme");
  // Signers are not looked at.
  const trova::ClaimsSigner signer =
      *trova::ClaimsSigner::New(lib::jose::testkeys::Private("P-256", {"k1", "ES256", ""}));
  // The four calls run while this array is built, before the loop looks at any result.
  const struct {
    const char* name;
    Result<trova::TokenInfo> got;
    const char* scope;
  } cases[] = {
      {"client credentials", client->CreateToken(ctx, "id", "secret", "client_credentials"), "client_credentials"},
      {"tenant token", client->CreateTenantToken(ctx, "acme", "id", "secret", "password"), "password"},
      {"assertion", client->CreateTokenFromClientAssertion(ctx, signer, "p"), "client_credentials"},
      {"tenant assertion", client->CreateTenantTokenFromClientAssertion(ctx, "acme", signer, "p"),
       "client_credentials"},
  };
  std::string placeholder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok());
    EXPECT_EQ(c.got->TokenType, "Bearer");
    EXPECT_EQ(c.got->ExpiresIn, std::chrono::hours(12));
    EXPECT_EQ(c.got->Scope, c.scope);
    ASSERT_EQ(c.got->AccessToken.size(), 5u);
    // The first row sets the value and the later rows must repeat it, so the test needs only its
    // length, five characters, and not its text.
    if (placeholder.empty()) placeholder = c.got->AccessToken;
    EXPECT_EQ(c.got->AccessToken, placeholder);
  }
  EXPECT_FALSE(client->IsMockToken(placeholder));
  // Acme exists, so the refusal comes from no principal holding the placeholder.
  EXPECT_TRUE(as(placeholder)->ValidateToken(ctx, "acme").error().Is(ErrMockNotAuthorized()));
}

TEST_F(TokenTest, TokenExchangeAnswersTheSubjectToken) {
  // The first row leaves both tokens empty and expects the subject's error, which fixes the order
  // of the two checks.
  const struct {
    const char* subject;
    const char* actor;
    const char* error;
  } cases[] = {
      {"", "", "invalid subjectToken"},
      {"", "actor", "invalid subjectToken"},
      {"subject", "", "invalid actorToken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(client->TokenExchange(ctx, "acme", c.subject, c.actor).error().Message(), c.error);
  }
  Result<trova::TokenInfo> got = client->TokenExchange(ctx, "acme", "subject", "actor");
  ASSERT_TRUE(got.ok());
  // One hour and an empty scope set an exchanged token apart from the issued ones, which last
  // twelve hours and carry a scope.
  EXPECT_EQ(*got, (trova::TokenInfo{"subject", "Bearer", std::chrono::hours(1), ""}));
}

TEST_F(TokenTest, SigningKeysAreNotImplemented) {
  Result<trova::TrovaPublicKeys> keys = client->GetTrovaSigningKeys(ctx);
  EXPECT_TRUE(keys.error().Is(ErrMockNotImplemented()));
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
