// The Trova administration client against the in-memory service, served
// over a loopback HTTPS server by the test routes: what development mode
// provisions travels the wire and comes back as the service stored it.
#include <gtest/gtest.h>

#include "lib/http/server/server.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/mocks/service_fixture_test.h"
#include "lib/tavrin/identity/trova/client.h"
#include "lib/tavrin/identity/trova/request_cache.h"
#include "testing/log_capture.h"
#include "testing/tls_certs.h"
#include "testing/trova_routes.h"

namespace lib::tavrin::identity::mocks {
namespace {

using Strings = std::vector<std::string>;

// Each test holds two ways into one service: client, the in-process mock, and a remote client
// whose calls pass through the loopback server to that same mock. What is written through one can
// be read back through the other, which tells a fault in the stored record from a fault on the
// wire.
class AdminClientTest : public MockServiceTest {
 protected:
  void SetUp() override {
    lib::http::server::Settings s;
    // The server presents a certificate from certs_, and the HTTP client below gets roots built
    // with the CA file of the same certs_. The two must belong together or the TLS handshake
    // fails.
    s.certificate_file = certs_.server_cert();
    s.key_file = certs_.server_key();
    s.io_threads = 1;
    s.workers = 2;
    server_ = std::make_unique<lib::http::server::Server>(s, ambry::testing::TrovaRoutes(client));
    // Start returns an Error that tests true when it holds one, so ASSERT_FALSE demands success.
    // The server must be up before trova() asks it for its port.
    ASSERT_FALSE(server_->Start());
    httpx::ClientOptions o;
    o.ca_pem = httpx::TrustedRootsFor(utils::Environment::kStaging, "staging", certs_.ca_file(), log_.logger());
    http_ = std::make_unique<httpx::Client>(std::move(o));
    ctx = log_.context();
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp stopped on a fatal failure, so the server may not
    // exist yet. It goes down before the runtime is stopped.
    if (server_) (void)server_->Shutdown();
    rt_->Stop();
  }

  // Builds a new client for each call on top of the shared http_ and requests_. Both are handed
  // over as raw pointers, so the client must not outlive the fixture.
  trova::Client trova(std::string token = "admin-token") {
    trova::ServerOptions o;
    o.Via = http_.get();
    o.Requests = requests_.get();
    const std::string port = std::to_string(server_->Port());
    return trova::newClientFromServerConfig(token, {"https", "localhost", port, "localhost", port}, {o});
  }

  ambry::testing::LogCapture log_;
  ambry::testing::TlsCerts certs_;
  std::unique_ptr<lib::http::server::Server> server_;
  std::unique_ptr<httpx::Client> http_;
  // Must stay declared ahead of requests_, whose initializer dereferences rt_: members are built
  // in declaration order and destroyed in reverse, so the cache also goes before the runtime it
  // was built on.
  std::unique_ptr<lib::runtime::Runtime> rt_ = std::make_unique<lib::runtime::Runtime>(clock);
  std::unique_ptr<trova::RequestCache> requests_ = std::make_unique<trova::RequestCache>(*rt_);
};

// The steps build on one another: the tenant comes first, then alice, the role and its permission,
// then the group that joins alice to the role. Moving a link ahead of the records it names would
// turn it into a 404.
TEST_F(AdminClientTest, ATenantIsProvisionedAcrossTheWire) {
  trova::Client remote = trova();
  Result<runtime::Tenant> tenant = remote.CreateTenant(ctx, "acme");
  ASSERT_TRUE(tenant.ok()) << tenant.error().Message();
  EXPECT_EQ(*tenant, *client->GetTenant(Context(), "acme"));
  EXPECT_EQ(tenant->CreatedBy, "admin");
  // Exact equality with now() holds because the clock stands still while the request is under way.
  EXPECT_EQ(tenant->CreatedAt, now());

  Result<trova::Member> member = remote.AddMember(ctx, "acme", "alice");
  ASSERT_TRUE(member.ok()) << member.error().Message();
  EXPECT_EQ(member->Name, "alice");
  EXPECT_EQ(member->AddedAt, now());

  Result<trova::Role> role = remote.CreateRole(ctx, "acme", "reader");
  ASSERT_TRUE(role.ok()) << role.error().Message();
  EXPECT_EQ(role->Name, "reader");
  EXPECT_EQ(role->CreatedBy, "admin");
  Result<trova::RolePermission> permission =
      remote.AddRolePermission(ctx, "acme", "reader", "acme:ambry.*:ambry.records.read");
  ASSERT_TRUE(permission.ok()) << permission.error().Message();  // answered 200
  EXPECT_EQ(*permission,
            (trova::RolePermission{"acme", "reader", "acme:ambry.*:ambry.records.read", now(), "admin"}));

  // The display name travels as an entry in a list of string maps and comes back as a field of the
  // group, "Readers" in the record expected below.
  Result<trova::Group> group = remote.CreateGroup(
      ctx, "acme", "readers", std::vector<std::map<std::string, std::string>>{{{"displayName", "Readers"}}});
  ASSERT_TRUE(group.ok()) << group.error().Message();
  EXPECT_EQ(*group, (trova::Group{"acme", "readers", now(), "admin", 0, 0, "Readers", ""}));
  Result<trova::GroupMember> added = remote.AddGroupMember(ctx, "acme", "readers", "alice");
  ASSERT_TRUE(added.ok()) << added.error().Message();
  // The last field of the membership comes back empty, whereas the role link below carries "admin"
  // there.
  EXPECT_EQ(*added, (trova::GroupMember{"acme", "readers", "alice", now(), ""}));
  Result<trova::GroupRole> named = remote.AddGroupRole(ctx, "acme", "readers", "reader");
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(*named, (trova::GroupRole{"acme", "readers", "reader", now(), "admin"}));

  Result<trova::Group> got = remote.GetGroup(ctx, "acme", "readers");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, *client->GetGroup(Context(), "acme", "readers"));
  EXPECT_EQ(got->MemberCount, 2);
  EXPECT_EQ(got->RoleCount, 1);

  // alice was given no role directly. The permission reaches her through the group: alice is in
  // readers, readers names the role reader, and reader holds the permission.
  Result<trova::PermissionList> permissions = remote.ListMemberPermissions(ctx, "acme", "alice");
  ASSERT_TRUE(permissions.ok()) << permissions.error().Message();
  EXPECT_EQ(permissions->Items, (Strings{"acme:ambry.*:ambry.records.read"}));
  // The overload that takes request parameters, given an empty list of them, must answer the same
  // items as the plain call.
  Result<trova::PermissionList> paged =
      remote.ListMemberPermissions(ctx, "acme", "alice", std::vector<httpx::Params>{});
  ASSERT_TRUE(paged.ok()) << paged.error().Message();
  EXPECT_EQ(paged->Items, permissions->Items);
}

TEST_F(AdminClientTest, TheServicesErrorsArriveWithTheirStatus) {
  tenant("acme");
  ASSERT_TRUE(client->CreateRole(ctx, "acme", "reader").ok());
  ASSERT_TRUE(client->AddRolePermission(ctx, "acme", "reader", "p").ok());
  trova::Client remote = trova();
  // The calls run while this array is initialized, from top to bottom, and each result is reduced
  // to its Error. A 409 means the record is there already, a 404 that something the call names is
  // missing. The member admin, the group tenant.admins and its role identity.admin are not created
  // here; the cases count on them coming with the tenant.
  const struct {
    const char* name;
    Error err;
    int status;
  } cases[] = {
      {"a tenant created twice", remote.CreateTenant(ctx, "acme").error(), 409},
      {"a member added twice", remote.AddMember(ctx, "acme", "admin").error(), 409},
      {"a member of no tenant", remote.AddMember(ctx, "beta", "alice").error(), 404},
      {"a role created twice", remote.CreateRole(ctx, "acme", "reader").error(), 409},
      {"a permission held already", remote.AddRolePermission(ctx, "acme", "reader", "p").error(), 409},
      {"a permission of no role", remote.AddRolePermission(ctx, "acme", "writer", "p").error(), 404},
      {"a group created twice", remote.CreateGroup(ctx, "acme", "tenant.admins").error(), 409},
      {"a member of no group", remote.AddGroupMember(ctx, "acme", "none", "alice").error(), 404},
      {"a role named twice", remote.AddGroupRole(ctx, "acme", "tenant.admins", "identity.admin").error(), 409},
      {"no group", remote.GetGroup(ctx, "acme", "none").error(), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusOf(c.err), c.status) << c.err.Message();
  }
  // Without a token the client asks nothing and the service is never reached.
  trova::Client tokenless = trova("");
  EXPECT_EQ(statusOf(tokenless.ListMemberPermissions(ctx, "acme", "admin").error()), 422);
}

TEST_F(AdminClientTest, NamesWithSlashesAndBlanksSurviveTheRoundTrip) {
  tenant("acme");
  trova::Client remote = trova();
  // An unescaped slash would split a path segment in two. The role also holds a literal %2F:
  // unless its percent sign is escaped in turn, decoding would change "x%2F" into "x/" and name
  // another role.
  const std::string group = "team/a b", role = "read ers/x%2F", member = "user name/1";
  ASSERT_TRUE(remote.CreateGroup(ctx, "acme", group).ok());
  ASSERT_TRUE(remote.CreateRoleWithPermissions(ctx, "acme", role, {"acme:*:ambry.records.read"}).ok());
  ASSERT_TRUE(remote.AddRolePermission(ctx, "acme", role, "acme:*:ambry.records.write").ok());
  ASSERT_TRUE(remote.AddMember(ctx, "acme", member).ok());
  Result<trova::GroupMember> added = remote.AddGroupMember(ctx, "acme", group, member);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->Group, group);
  EXPECT_EQ(added->Principal, member);
  ASSERT_TRUE(remote.AddGroupRole(ctx, "acme", group, role).ok());

  Result<trova::Group> got = remote.GetGroup(ctx, "acme", group);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, group);
  // Read through the in-process client, so that the stored name is checked and not just an echo of
  // the request.
  EXPECT_TRUE(client->GetMember(ctx, "acme", member).ok());
  EXPECT_EQ(client->GetRole(ctx, "acme", role)->Permissions,
            (Strings{"acme:*:ambry.records.read", "acme:*:ambry.records.write"}));
  Result<trova::PermissionList> permissions = remote.ListMemberPermissions(ctx, "acme", member);
  ASSERT_TRUE(permissions.ok()) << permissions.error().Message();
  EXPECT_EQ(permissions->Items, (Strings{"acme:*:ambry.records.read", "acme:*:ambry.records.write"}));
}

}  // namespace
}  // namespace lib::tavrin::identity::mocks
