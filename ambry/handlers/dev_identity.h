// Development-mode identity: the in-memory identity service with three
// known principals behind the identity library's token middleware, so that
// only the development tokens pass, and the provisioning of each tenant a
// development token names with the members, roles and groups that give the
// principals full, read-only and single-collection access.
// Thread-safe: the service and the provisioning record guard themselves;
// every layer made by createMockAuthHandler serves requests concurrently.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/tavrin/identity/mocks/client.h"
#include "lib/tavrin/identity/tokens/token_kind.h"
#include "lib/tavrin/identity/trova/runtime_client.h"

namespace ambry::handlers {

namespace trova = lib::tavrin::identity::trova;

inline constexpr std::string_view kFullAccessPrincipal = "principalA";
inline constexpr std::string_view kReadOnlyPrincipal = "principalReadOnly";
inline constexpr std::string_view kSingleCollectionPrincipal = "principalSingleCollection";

// What provisioning uses of the in-memory service, besides the runtime
// operations. The results of the additions are not needed, only whether
// they failed (the service's fixed errors, compared by identity).
class mockIdentityClient : public trova::RuntimeClient {
 public:
  virtual lib::Error AddGroupMember(const lib::Context& ctx, std::string_view tenant, std::string_view group,
                                    std::string_view member) = 0;
  virtual lib::Error AddGroupRole(const lib::Context& ctx, std::string_view tenant, std::string_view group,
                                  std::string_view role) = 0;
  virtual lib::Error AddMember(const lib::Context& ctx, std::string_view tenant, std::string_view member) = 0;
  virtual lib::Error AddRolePermission(const lib::Context& ctx, std::string_view tenant, std::string_view role,
                                       std::string_view permission) = 0;
  virtual lib::Error CreateGroup(const lib::Context& ctx, std::string_view tenant, std::string_view group) = 0;
  virtual lib::Error CreateRole(const lib::Context& ctx, std::string_view tenant, std::string_view role) = 0;
  // With no creator.
  virtual lib::Error CreateTenant(const lib::Context& ctx, std::string_view tenant) = 0;
};

// The in-memory service as a mockIdentityClient.
std::shared_ptr<mockIdentityClient> MockIdentityClientOf(
    std::shared_ptr<lib::tavrin::identity::mocks::mockAPIClient> service);

class mockTokenDetector {
 public:
  virtual ~mockTokenDetector() = default;
  virtual bool IsMockToken(std::string_view token) const = 0;
};

// The middleware's runtime client: every operation is the wrapped
// client's; adds the mock-token face tenant reconciliation asks for.
class mockRuntimeClient : public trova::RuntimeClient, public trova::MockTenantSource, public mockTokenDetector {
 public:
  explicit mockRuntimeClient(std::shared_ptr<trova::RuntimeClient> wrapped) : wrapped_(std::move(wrapped)) {}

  std::shared_ptr<trova::RuntimeClient> CloneWithTenant(std::string_view tenant) const override;
  std::shared_ptr<trova::RuntimeClient> CloneWithToken(std::string_view token) const override;
  lib::Result<trova::TrovaPublicKeys> GetTrovaSigningKeys(const lib::Context& ctx) override;
  lib::Result<std::vector<lib::tavrin::identity::runtime::PermissionSet>> GetTokenPermissions(
      const lib::Context& ctx, std::string_view tenant) override;
  lib::Result<trova::PermissionList> ListMemberPermissions(
      const lib::Context& ctx, std::string_view tenant, std::string_view member,
      const std::optional<std::vector<lib::tavrin::httpx::Params>>& query = std::nullopt) override;
  lib::Result<lib::tavrin::identity::runtime::ValidateInfo> ValidateToken(
      const lib::Context& ctx, std::string_view tenant,
      const std::optional<std::vector<std::string>>& include = std::nullopt) override;

  // The wrapped client's answer when it tells mock tokens; else false. An
  // empty token is never one: a principal without a configured token has
  // no token at all.
  bool IsMockToken(std::string_view token) const override;
  // (found, the first path segment).
  std::pair<bool, std::string> GetMockTenantFromRequest(const lib::http::Request& request) const override;

 private:
  std::shared_ptr<trova::RuntimeClient> wrapped_;
};

// Tokens the detector accepts are "JWT"; every other one is unauthorized.
class mockTokenTypeResolver : public lib::tavrin::identity::tokens::TokenTypeResolver {
 public:
  explicit mockTokenTypeResolver(std::shared_ptr<const mockTokenDetector> client) : client(std::move(client)) {}
  lib::Result<lib::tavrin::identity::runtime::TokenType> TokenTypeFrom(std::string_view token) override;

  std::shared_ptr<const mockTokenDetector> client;
};

// Which tenants are provisioned: each is provisioned by one request at a
// time while the others wait for it, and counts only once every step
// succeeded.
class tenantProvisioning {
 public:
  // Runs provision for tenant unless it succeeded before; waits while
  // another caller provisions it and takes over when that one failed.
  lib::Error Ensure(std::string_view tenant, const std::function<lib::Error()>& provision);
  bool Provisioned(std::string_view tenant) const;

 private:
  enum class State { kRunning, kDone };
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, State, std::less<>> tenants_;  // guarded by mu_
};

// Provisions the tenant a development token names, then passes the
// request to next (the token middleware) in every case.
class mockAuthHandler {
 public:
  mockAuthHandler(std::shared_ptr<mockIdentityClient> client, std::shared_ptr<const mockTokenDetector> detector,
                  std::shared_ptr<tenantProvisioning> provisioned, lib::http::HandlerFunc next)
      : client_(std::move(client)),
        detector_(std::move(detector)),
        provisioned_(std::move(provisioned)),
        next_(std::move(next)) {}

  void Serve(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // The tenant's members, roles, permissions and groups; a conflict on any
  // of them counts as done.
  lib::Error ensureTenantAuth(const lib::Context& ctx, std::string_view tenant) const;

 private:
  std::shared_ptr<mockIdentityClient> client_;
  std::shared_ptr<const mockTokenDetector> detector_;
  std::shared_ptr<tenantProvisioning> provisioned_;
  lib::http::HandlerFunc next_;
};

// The in-memory service with the development principals and the "system"
// tenant, role and group; the principals' tokens are the configured ones.
std::shared_ptr<lib::tavrin::identity::mocks::mockAPIClient> NewDevelopmentIdentityService();

// Turns on the access checks' debug entries and gives the layer in front
// of each chain: a mockAuthHandler over the token middleware, whose
// runtime client and token type resolver both ask service. One service
// and one provisioning record serve every layer it makes.
lib::http::Middleware createMockAuthHandler(std::shared_ptr<lib::tavrin::identity::mocks::mockAPIClient> service);
// The same, with provisioning through client (which must act on service).
lib::http::Middleware createMockAuthHandler(std::shared_ptr<trova::RuntimeClient> service,
                                            std::shared_ptr<mockIdentityClient> client);

}  // namespace ambry::handlers
