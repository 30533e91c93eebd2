/*
 * Builds a development sign-in: an in-memory identity service seeded with three principals, and a
 * layer that fills in a tenant before the token middleware judges the request. Serve takes the
 * tenant from the request's context and, for a token the detector knows, runs provisionTenant
 * through tenantProvisioning, which lets one caller per tenant work while others wait. The request
 * then goes on whatever came of that, so the middleware alone decides on access. Detector,
 * middleware client and provisioning client must act on the same service, or tenants would be
 * filled in where the middleware does not look.
 */
#include "ambry/handlers/dev_identity.h"

#include <array>

#include "ambry/cfg/config.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/tavrin/identity/auth_middleware.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/requestx/requestx.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;
namespace contextutils = lib::observability::contextutils;
namespace identity = lib::tavrin::identity;
namespace mocks = lib::tavrin::identity::mocks;

struct RoleGrant {
  std::string_view role;
  std::array<std::string_view, 3> permissions;  // empty texts are not granted
};
// Each permission is given as the tenant, ":" and one of these texts.
constexpr RoleGrant kRoles[] = {
    {"mock_role", {"*:*"}},
    {"mock_read_only_role",
     {"ambry.testCollection*:catalog.datasets.read", "ambry.testCollection*:ambry.records.read",
      "ambry.testCollection*:ambry.indexes.read"}},
    {"mock_single_collection_role", {"ambry.testCollection:catalog.*", "ambry.testCollection:ambry.*"}},
};

// Ties one member to one role through a group, since the provisioning interface gives roles to
// groups and not to members.
struct GroupGrant {
  std::string_view group, member, role;
};
// The members and roles named here must also stand in kMembers and kRoles, which provisionTenant
// creates before the groups.
constexpr GroupGrant kGroups[] = {
    {"mock_group", kFullAccessPrincipal, "mock_role"},
    {"mock_readOnlyGroup", kReadOnlyPrincipal, "mock_read_only_role"},
    {"mock_singleCollectionGroup", kSingleCollectionPrincipal, "mock_single_collection_role"},
};

constexpr std::string_view kMembers[] = {kFullAccessPrincipal, kReadOnlyPrincipal, kSingleCollectionPrincipal};

// A step's failure; what exists already counts as done, so an attempt
// that failed half-way is completed by the next one.
lib::Error stepFailure(lib::Error err) {
  if (err && err.Is(mocks::ErrMockConflict())) return {};
  return err;
}

// Works in order of dependence: tenant, members, roles with their permissions, then the groups
// that refer to both. The first real error stops the run and leaves what was made so far. A rerun
// walks the same list from the start, and stepFailure lets it pass over what exists.
lib::Error provisionTenant(const lib::Context& ctx, mockIdentityClient& client, std::string_view t) {
  if (lib::Error err = stepFailure(client.CreateTenant(ctx, t))) return err;
  for (std::string_view member : kMembers) {
    if (lib::Error err = stepFailure(client.AddMember(ctx, t, member))) return err;
  }
  for (const RoleGrant& r : kRoles) {
    if (lib::Error err = stepFailure(client.CreateRole(ctx, t, r.role))) return err;
    for (std::string_view p : r.permissions) {
      // Shorter initializer lists leave empty views in the array: mock_role fills one of three, so
      // two are skipped here.
      if (p.empty()) continue;
      // For tenant t1 the second text of the read-only role becomes
      // t1:ambry.testCollection*:ambry.records.read.
      const std::string permission = std::string(t) + ":" + std::string(p);
      if (lib::Error err = stepFailure(client.AddRolePermission(ctx, t, r.role, permission))) return err;
    }
  }
  for (const GroupGrant& g : kGroups) {
    if (lib::Error err = stepFailure(client.CreateGroup(ctx, t, g.group))) return err;
    if (lib::Error err = stepFailure(client.AddGroupMember(ctx, t, g.group, g.member))) return err;
    if (lib::Error err = stepFailure(client.AddGroupRole(ctx, t, g.group, g.role))) return err;
  }
  return {};
}

// Drops a result's value and keeps its error, which is what the provisioning interface reports.
template <class T>
lib::Error failureOf(const lib::Result<T>& r) {
  return r.ok() ? lib::Error() : r.error();
}

// The in-memory service's own operations behind the provisioning interface.
class serviceClient : public mockIdentityClient {
 public:
  explicit serviceClient(std::shared_ptr<mocks::mockAPIClient> s) : s_(std::move(s)) {}

  // The clone is handed on as the service made it, without this wrapper around it.
  std::shared_ptr<trova::RuntimeClient> CloneWithTenant(std::string_view tenant) const override {
    return s_->CloneWithTenant(tenant);
  }
  std::shared_ptr<trova::RuntimeClient> CloneWithToken(std::string_view token) const override {
    return s_->CloneWithToken(token);
  }
  lib::Result<trova::TrovaPublicKeys> GetTrovaSigningKeys(const lib::Context& ctx) override {
    return s_->GetTrovaSigningKeys(ctx);
  }
  lib::Result<std::vector<identity::runtime::PermissionSet>> GetTokenPermissions(const lib::Context& ctx,
                                                                                 std::string_view tenant) override {
    return s_->GetTokenPermissions(ctx, tenant);
  }
  lib::Result<trova::PermissionList> ListMemberPermissions(
      const lib::Context& ctx, std::string_view tenant, std::string_view member,
      const std::optional<std::vector<lib::tavrin::httpx::Params>>& query) override {
    return s_->ListMemberPermissions(ctx, tenant, member, query);
  }
  lib::Result<identity::runtime::ValidateInfo> ValidateToken(
      const lib::Context& ctx, std::string_view tenant, const std::optional<std::vector<std::string>>& include) override {
    return s_->ValidateToken(ctx, tenant, include);
  }

  // A conflict passes through the additions below as an error; it is stepFailure that turns it
  // into success.
  lib::Error AddGroupMember(const lib::Context& ctx, std::string_view tenant, std::string_view group,
                            std::string_view member) override {
    return failureOf(s_->AddGroupMember(ctx, tenant, group, member));
  }
  lib::Error AddGroupRole(const lib::Context& ctx, std::string_view tenant, std::string_view group,
                          std::string_view role) override {
    return failureOf(s_->AddGroupRole(ctx, tenant, group, role));
  }
  lib::Error AddMember(const lib::Context& ctx, std::string_view tenant, std::string_view member) override {
    return failureOf(s_->AddMember(ctx, tenant, member));
  }
  lib::Error AddRolePermission(const lib::Context& ctx, std::string_view tenant, std::string_view role,
                               std::string_view permission) override {
    return failureOf(s_->AddRolePermission(ctx, tenant, role, permission));
  }
  lib::Error CreateGroup(const lib::Context& ctx, std::string_view tenant, std::string_view group) override {
    return failureOf(s_->CreateGroup(ctx, tenant, group));
  }
  lib::Error CreateRole(const lib::Context& ctx, std::string_view tenant, std::string_view role) override {
    return failureOf(s_->CreateRole(ctx, tenant, role));
  }
  lib::Error CreateTenant(const lib::Context& ctx, std::string_view tenant) override {
    return failureOf(s_->CreateTenant(ctx, tenant));
  }

 private:
  std::shared_ptr<mocks::mockAPIClient> s_;
};

}  // namespace

std::shared_ptr<mockIdentityClient> MockIdentityClientOf(std::shared_ptr<mocks::mockAPIClient> service) {
  return std::make_shared<serviceClient>(std::move(service));
}

// The clone comes back unwrapped, so it does not have the mock-token methods of this class.
std::shared_ptr<trova::RuntimeClient> mockRuntimeClient::CloneWithTenant(std::string_view tenant) const {
  return wrapped_->CloneWithTenant(tenant);
}
std::shared_ptr<trova::RuntimeClient> mockRuntimeClient::CloneWithToken(std::string_view token) const {
  return wrapped_->CloneWithToken(token);
}
lib::Result<trova::TrovaPublicKeys> mockRuntimeClient::GetTrovaSigningKeys(const lib::Context& ctx) {
  return wrapped_->GetTrovaSigningKeys(ctx);
}
lib::Result<std::vector<identity::runtime::PermissionSet>> mockRuntimeClient::GetTokenPermissions(
    const lib::Context& ctx, std::string_view tenant) {
  return wrapped_->GetTokenPermissions(ctx, tenant);
}
lib::Result<trova::PermissionList> mockRuntimeClient::ListMemberPermissions(
    const lib::Context& ctx, std::string_view tenant, std::string_view member,
    const std::optional<std::vector<lib::tavrin::httpx::Params>>& query) {
  return wrapped_->ListMemberPermissions(ctx, tenant, member, query);
}
lib::Result<identity::runtime::ValidateInfo> mockRuntimeClient::ValidateToken(
    const lib::Context& ctx, std::string_view tenant, const std::optional<std::vector<std::string>>& include) {
  return wrapped_->ValidateToken(ctx, tenant, include);
}

// The wrapped client is known only as a RuntimeClient, so a cast at run time finds out whether it
// can tell mock tokens. One that cannot makes the answer false for every token.
bool mockRuntimeClient::IsMockToken(std::string_view token) const {
  if (token.empty()) return false;
  const auto* source = dynamic_cast<const trova::MockTenantSource*>(wrapped_.get());
  return source != nullptr && source->IsMockToken(token);
}

// Looks at the path and not at the context: /t1/ambry/v1beta1/collections gives (true, t1), and /
// gives (false, empty).
std::pair<bool, std::string> mockRuntimeClient::GetMockTenantFromRequest(const lib::http::Request& request) const {
  std::optional<std::string> tenant = identity::requestx::TenantFromRequestPath(&request);
  if (!tenant) return {false, ""};
  return {true, std::move(*tenant)};
}

// The type is a fixed label: the token is looked up and not parsed, so it need not have the form
// of a JWT. A null client counts as knowing no token.
lib::Result<identity::runtime::TokenType> mockTokenTypeResolver::TokenTypeFrom(std::string_view token) {
  if (client != nullptr && client->IsMockToken(token)) return identity::runtime::TokenType{"JWT"};
  return identity::runtime::ErrUnauthorized();
}

// The map holds the whole state: no entry means free to take, kRunning that a caller is at work,
// kDone that it is finished for good. provision runs without the lock, so other tenants are not
// held up. Its error goes to the caller that ran it; a waiter that then finds no entry runs its
// own provision. provision must not call Ensure for the same tenant, as it would wait for itself.
lib::Error tenantProvisioning::Ensure(std::string_view tenant, const std::function<lib::Error()>& provision) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // Looked up again after each wait, because notify_all also wakes the waiters of other tenants
    // and a wait can end without a notification.
    auto it = tenants_.find(tenant);
    if (it == tenants_.end()) break;
    if (it->second == State::kDone) return {};
    changed_.wait(l);
  }
  // The claim is made under the same lock as the lookup, so two callers cannot both find the
  // tenant free.
  tenants_.emplace(std::string(tenant), State::kRunning);
  l.unlock();
  // However provision ends, waiters are released: a failed or thrown
  // attempt leaves the tenant to the next caller.
  bool done = false;
  struct Finish {
    tenantProvisioning& p;
    std::string_view tenant;
    const bool& done;
    ~Finish() {
      std::lock_guard<std::mutex> g(p.mu_);
      // The entry is sure to be there: a kRunning entry is changed or erased only by the caller
      // that put it in.
      auto it = p.tenants_.find(tenant);
      if (done) {
        it->second = State::kDone;
      } else {
        p.tenants_.erase(it);
      }
      p.changed_.notify_all();
    }
  } finish{*this, tenant, done};
  lib::Error err = provision();
  // finish reads done through its reference on the way out. After a throw this line is not
  // reached, done stays false and the claim is erased.
  done = !err;
  return err;
}

// A tenant still being provisioned counts as not provisioned, and the call does not wait for it.
bool tenantProvisioning::Provisioned(std::string_view tenant) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tenants_.find(tenant);
  return it != tenants_.end() && it->second == State::kDone;
}

void mockAuthHandler::Serve(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  // The tenant is taken from the context, so whatever puts it there has to run before this layer.
  const std::string tenant = contextutils::TenantIDFrom(r.context);
  if (!tenant.empty() && tenant != "system") {
    // Only a development token provisions: anything else is refused by the
    // middleware and must leave nothing behind.
    const std::optional<std::string> token = identity::requestx::AuthorizationTokenFromRequest(r);
    if (token && detector_->IsMockToken(*token)) {
      // A failure does not end the request. The tenant stays unmarked, so the next request with a
      // development token tries again.
      if (lib::Error err = ensureTenantAuth(r.context, tenant)) {
        logging::From(r.context).Error(err, "failed to add tenant auth to mock client");
      }
    }
  }
  next_(w, r);
}

lib::Error mockAuthHandler::ensureTenantAuth(const lib::Context& ctx, std::string_view tenant) const {
  // The lambda refers to the arguments of this call, which works because Ensure runs it before
  // returning.
  return provisioned_->Ensure(tenant, [&] { return provisionTenant(ctx, *client_, tenant); });
}

lib::http::Middleware createMockAuthHandler(std::shared_ptr<mocks::mockAPIClient> service) {
  // service is copied here and moved only in the next step, so both arguments there refer to the
  // same object.
  std::shared_ptr<mockIdentityClient> client = MockIdentityClientOf(service);
  return createMockAuthHandler(std::move(service), std::move(client));
}

lib::http::Middleware createMockAuthHandler(std::shared_ptr<trova::RuntimeClient> service,
                                            std::shared_ptr<mockIdentityClient> client) {
  identity::authz::EnableLogging();
  identity::TrovaRuntimeConfig config;
  config.Client = std::make_shared<mockRuntimeClient>(service);
  // A second wrapper around the same service, shared by the resolver and the handlers. The wrapper
  // has no state besides its pointer, so it answers as the middleware's client does.
  auto detector = std::make_shared<const mockRuntimeClient>(service);
  identity::MiddlewareOptions options;
  options.TokenResolver = std::make_shared<mockTokenTypeResolver>(detector);
  lib::http::Middleware middleware = identity::NewAuthMiddlewareHandlerWithOptions(std::move(config), std::move(options));
  // Made outside the returned function: with one record per handler, two chains could provision
  // the same tenant side by side.
  auto provisioned = std::make_shared<tenantProvisioning>();
  return [client = std::move(client), detector = std::move(detector), provisioned = std::move(provisioned),
          middleware = std::move(middleware)](lib::http::HandlerFunc next) -> lib::http::HandlerFunc {
    // The handler stands in front of the middleware, so a tenant's grants are in place before the
    // middleware looks at the token.
    auto h = std::make_shared<const mockAuthHandler>(client, detector, provisioned, middleware(std::move(next)));
    return [h](lib::http::ResponseWriter& w, lib::http::Request& r) { h->Serve(w, r); };
  };
}

// Seeds the system tenant with principalA as its one member. The other two principals are known to
// the service but belong to no tenant until one is provisioned.
std::shared_ptr<mocks::mockAPIClient> NewDevelopmentIdentityService() {
  mocks::MockTenant system;
  system.Name = "system";
  system.Members = {std::string(kFullAccessPrincipal)};
  // The tokens are read from the configuration during this call, so it has to be loaded before.
  std::vector<mocks::MockPrincipal> principals = {
      {std::string(kFullAccessPrincipal), cfg::DevTokens.FullAccess, "", ""},
      {std::string(kReadOnlyPrincipal), cfg::DevTokens.ReadOnly, "", ""},
      {std::string(kSingleCollectionPrincipal), cfg::DevTokens.SingleCollection, "", ""},
  };
  for (const mocks::MockPrincipal& p : principals) {
    // A missing token is no error: the principal is still created, and the warning gives its name.
    if (p.Token.empty()) {
      logging::globalLogger().Warn("Development token not configured: its principal cannot sign in", "principal",
                                   p.Name);
    }
  }
  mocks::MockRole role{"system", "system_role", {"system:*:*"}};
  // Same path as in a provisioned tenant: principalA gets system:*:* from the role, through the
  // group.
  mocks::MockGroup group{"system_group", "system", {std::string(kFullAccessPrincipal)}, {"system_role"}};
  return mocks::NewMockClientWithPrincipal(std::nullopt, {system}, std::move(principals), {group}, {role});
}

}  // namespace ambry::handlers
