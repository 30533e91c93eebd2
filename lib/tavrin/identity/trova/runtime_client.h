// RuntimeClient: how identity code reaches Trova (the Trova client, the
// in-memory identity service and the development-mode wrapper implement
// it), and the optional test-double face that tenant reconciliation asks.
// Thread-safe: implementations must allow concurrent calls of the reads;
// the clones give new objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/request.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/identity/runtime/model.h"
#include "lib/tavrin/identity/trova/permission_list.h"

namespace lib::tavrin::identity::trova {

class RuntimeClient {
 public:
  virtual ~RuntimeClient() = default;
  virtual std::shared_ptr<RuntimeClient> CloneWithTenant(std::string_view tenant) const = 0;
  virtual std::shared_ptr<RuntimeClient> CloneWithToken(std::string_view token) const = 0;
  virtual Result<TrovaPublicKeys> GetTrovaSigningKeys(const Context& ctx) = 0;
  virtual Result<std::vector<runtime::PermissionSet>> GetTokenPermissions(const Context& ctx,
                                                                          std::string_view tenant) = 0;
  // Not for concurrent use on one object: it sets the object's tenant.
  virtual Result<PermissionList> ListMemberPermissions(
      const Context& ctx, std::string_view tenant, std::string_view member,
      const std::optional<std::vector<httpx::Params>>& query = std::nullopt) = 0;
  virtual Result<runtime::ValidateInfo> ValidateToken(
      const Context& ctx, std::string_view tenant,
      const std::optional<std::vector<std::string>>& include = std::nullopt) = 0;
};

// Offered by test doubles whose tokens carry no tenant claim.
class MockTenantSource {
 public:
  virtual ~MockTenantSource() = default;
  virtual bool IsMockToken(std::string_view token) const = 0;
  // (found, tenant)
  virtual std::pair<bool, std::string> GetMockTenantFromRequest(const lib::http::Request& request) const = 0;
};

}  // namespace lib::tavrin::identity::trova
