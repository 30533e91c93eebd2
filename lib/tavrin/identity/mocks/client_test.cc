/*
 * Tests the mock's error values and identifiers, then the client's token lookup, its reading of a
 * request's tenant, its clones and the independence of its results. The first two tests need no
 * client; the others run on the MockServiceTest fixture, which supplies the client, the context
 * and the clock. They check behaviour through public operations, mostly by writing through one
 * client or changing a returned value and then reading the state again.
 */
#include "lib/tavrin/identity/mocks/client.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/http/request.h"
#include "lib/json/value.h"
#include "lib/tavrin/identity/mocks/service_fixture_test.h"

namespace lib::tavrin::identity::mocks {
namespace {

TEST(MockErrorsTest, EachIsOneValueWithItsStatusAndJSONText) {
  const struct {
    const char* name;
    // A function and not a value, so that the loop can call it repeatedly and compare what the
    // calls return.
    const Error& (*get)();
    int status;
    const char* text;
  } cases[] = {
      {"not implemented", ErrMockNotImplemented, 501, R"({"status_code":501,"message":"Not Implemented for Mock"})"},
      {"not authorized", ErrMockNotAuthorized, 401, R"({"status_code":401,"message":"Not Authorized for Mock"})"},
      {"not found", ErrMockNotFound, 404, R"({"status_code":404,"message":"Not Found for Mock"})"},
      {"not found, Trova's name", ErrMockNotFoundTrovaError, 404,
       R"({"status_code":404,"message":"Not Found for Mock"})"},
      {"conflict", ErrMockConflict, 409, R"({"status_code":409,"message":"Conflict for Mock"})"},
      {"forbidden", ErrMockForbidden, 403, R"({"status_code":403})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(c.get()), c.status);
    EXPECT_EQ(c.get().Message(), c.text);
    EXPECT_EQ(httpx::AsIdentityError(c.get())->Status, "");
    EXPECT_TRUE(c.get().Is(c.get()));
    // Two calls must give the same failure(). Identity matters because Is, as the last check
    // shows, does not accept a separately made error with equal status and message.
    EXPECT_EQ(c.get().failure(), c.get().failure());
  }
  // Both names must match in both directions, so a caller may test against either one.
  EXPECT_TRUE(ErrMockNotFound().Is(ErrMockNotFoundTrovaError()));
  EXPECT_TRUE(ErrMockNotFoundTrovaError().Is(ErrMockNotFound()));
  // An equal error made elsewhere is not the value.
  EXPECT_FALSE(httpx::NewIdentityError(409, "", "Conflict for Mock").Is(ErrMockConflict()));
}

TEST(MockIdentifierTest, IsMockAndARandomVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewMockIdentifier();
    // Four characters of "mock" plus the 36 of a UUID in text form make 40. The ASSERT also guards
    // the indexing below, which would be out of range on a shorter string.
    ASSERT_EQ(id.size(), 40u) << id;
    ASSERT_EQ(id.substr(0, 4), "mock");
    const std::string uuid = id.substr(4);
    for (size_t k = 0; k < uuid.size(); ++k) {
      // The dashes of the 8-4-4-4-12 grouping: 8, then 8+1+4=13, 18 and 23.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(uuid[k], '-') << id;
      } else {
        ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[k])) && !std::isupper(uuid[k])) << id;
      }
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth, whose
    // top two bits are 1 and 0, which leaves 8, 9, a or b.
    EXPECT_EQ(uuid[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a size of 200 means that no identifier came twice.
  EXPECT_EQ(seen.size(), 200u);
}

using MockClientTest = MockServiceTest;

// The near misses differ by one capital and by one trailing space: tokens are compared exactly,
// with no trimming or case folding.
TEST_F(MockClientTest, IsMockTokenLooksForAPrincipalHoldingTheToken) {
  EXPECT_TRUE(client->IsMockToken("alice-token"));
  EXPECT_FALSE(client->IsMockToken("Alice-token"));
  EXPECT_FALSE(client->IsMockToken("alice-token "));
  EXPECT_FALSE(client->IsMockToken(""));
  // A listed principal with an empty token does match the empty string, because the lookup has no
  // special case for it.
  auto tokenless = NewMockClientWithPrincipal(std::nullopt, {}, {MockPrincipal{"created", "", "", ""}}, {}, {}, clock);
  EXPECT_TRUE(tokenless->IsMockToken(""));
  // The empty principal the client acts as is not in the searched list, so here the same lookup
  // fails.
  EXPECT_FALSE(NewMockClientWithPrincipal(std::nullopt)->IsMockToken(""));
}

TEST_F(MockClientTest, TheTenantOfARequest) {
  const std::string acme = unsignedToken(R"({"sub":"alice","tenant":"acme"})");
  const std::string beta = unsignedToken(R"({"sub":"alice","tenant":"beta"})");
  const std::string system = unsignedToken(R"({"sub":"alice","tenant":"system"})");
  // Each row is a request target and an optional Authorization value. In "/%61cme%2Fx/y" the path
  // is split before it is decoded: the first segment is "%61cme%2Fx", which becomes "acme/x", so
  // the escaped slash does not end the tenant. The rows with a bearer token show that a tenant
  // claim must equal the path's tenant or be "system", and that an unreadable token or a missing
  // claim gives no tenant.
  const struct {
    const char* name;
    std::string target;
    std::string authorization;
    bool found;
    const char* tenant;
  } cases[] = {
      {"one segment", "/acme", "", false, ""},
      {"an empty first segment", "//acme/x", "", true, "acme"},
      {"no token", "/acme/ambry/v1beta1/collections", "", true, "acme"},
      {"no bearer token", "/acme/x", "Basic dTpw", true, "acme"},
      {"not validated", "/Not A Tenant/x", "", true, "Not A Tenant"},
      {"escapes decoded per segment", "/%61cme%2Fx/y", "", true, "acme/x"},
      {"dot segments resolved once", "/beta/../acme/x", "", true, "acme"},
      {"the token's tenant", "/acme/x?y=1", "Bearer " + acme, true, "acme"},
      {"a system token takes the path's", "/acme/x", "Bearer " + system, true, "acme"},
      {"another tenant's token", "/acme/x", "Bearer " + beta, false, ""},
      {"an opaque token", "/acme/x", "Bearer alice-token", false, ""},
      {"a token without tenant claim", "/acme/x", "Bearer " + unsignedToken(R"({"sub":"alice"})"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::http::Request r = lib::http::MakeRequest("GET", c.target);
    // Rows with an empty value send no header at all, which is a different case from an empty
    // header.
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    auto [found, tenant] = client->GetMockTenantFromRequest(r);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(tenant, c.tenant);
  }
}

TEST_F(MockClientTest, ClonesShareTheTablesAndKeepTheirOwnToken) {
  auto alice = as("alice-token");
  auto bob = as("bob-token");
  EXPECT_EQ(client->Token(), "admin-token");
  EXPECT_EQ(alice->Token(), "alice-token");
  EXPECT_EQ(bob->Token(), "bob-token");

  // A write through one is seen by every other at once.
  ASSERT_TRUE(alice->CreateTenant(ctx, "acme").ok());
  // Bob adds alice and the admin client adds bob, so each validation below depends on a write made
  // through another client.
  ASSERT_TRUE(bob->AddMember(ctx, "acme", "alice").ok());
  ASSERT_TRUE(client->AddMember(ctx, "acme", "bob").ok());
  EXPECT_EQ(alice->ValidateToken(ctx, "acme")->Name, "alice");
  EXPECT_EQ(bob->ValidateToken(ctx, "acme")->Name, "bob");
  EXPECT_EQ(client->ValidateToken(ctx, "acme")->Name, "admin");  // the creator, through the service principal
  // The creator is the service principal whichever clone creates.
  EXPECT_EQ(client->GetTenant(ctx, "acme")->CreatedBy, "admin");

  // CloneWithTenant returns the base type. The static cast is valid because the object it makes is
  // a mockAPIClient.
  auto again = std::static_pointer_cast<mockAPIClient>(alice->CloneWithTenant("beta"));
  EXPECT_NE(again, alice);
  EXPECT_EQ(again->Token(), "alice-token");
  // Validates in acme although the clone was made for beta, which shows that the tenant argument
  // has no effect.
  EXPECT_EQ(again->ValidateToken(ctx, "acme")->Name, "alice");

  // Compares pointers: this call returns the same object, unlike CloneWithTenant above.
  EXPECT_EQ(client->CloneWithAudience({"aud"}), client);
  Result<std::vector<std::string>> audience = client->Audience("acme");
  ASSERT_TRUE(audience.ok());
  EXPECT_TRUE(audience->empty());
  client->SetHTTPClient(nullptr);
  EXPECT_EQ(client->Token(), "admin-token");
}

TEST_F(MockClientTest, ResultsAreCopies) {
  tenant("acme");
  Result<trova::MemberList> members = client->ListMembers(ctx, "acme");
  ASSERT_TRUE(members.ok());
  // Changes only the returned list; the fresh read at the end must still give "admin".
  members->Items[0].Name = "changed";
  std::vector<std::string> permissions{"acme:*:ambry.*.*"};
  ASSERT_TRUE(client->CreateRoleWithPermissions(ctx, "acme", "r", permissions).ok());
  // Changes the caller's vector after the call, so a role that merely referred to it would show
  // "changed" below.
  permissions[0] = "changed";
  Result<trova::Role> role = client->GetRole(ctx, "acme", "r");
  ASSERT_TRUE(role.ok());
  // The third way in: growing the permissions of a returned role must not grow those of the stored
  // one.
  role->Permissions->push_back("more");
  EXPECT_EQ(client->ListMembers(ctx, "acme")->Items[0].Name, "admin");
  EXPECT_EQ(client->GetRole(ctx, "acme", "r")->Permissions, (std::vector<std::string>{"acme:*:ambry.*.*"}));
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
