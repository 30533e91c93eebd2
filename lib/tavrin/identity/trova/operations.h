// The requests of the Trova client, one row each: method, address, path
// pattern, accepted status, body, result and the operation mark that names
// its span, completion log and metric. The client sends from this table.
// Thread-safe: constant data.
#pragma once

#include <span>
#include <string_view>

namespace lib::tavrin::identity::trova {

enum class Address {
  kAuth,    // scheme://authHost:authPort<path>; multi-region host of the path's tenant, else "system"
  kTenant,  // scheme://host:port/<tenant><path>; multi-region host of the tenant
};
enum class BodyKind { kNone, kForm, kJSONNull };

enum class OperationID {
  kCreateToken,
  kCreateTenantToken,
  kCreateTokenFromClientAssertion,
  kCreateTenantTokenFromClientAssertion,
  kTokenExchange,
  kValidateUserCode,
  kConsentUserCode,
  kGetTokenPermissions,
  kValidateToken,
  kListMemberPermissions,       // cached
  kListMemberPermissionsPages,  // paged, uncached
};

struct Operation {
  OperationID id;
  std::string_view mark;  // empty: the context is not marked
  std::string_view method;
  Address address;
  std::string_view path;  // each "%s" one escaped segment
  int status;
  BodyKind body;
  std::string_view result;
  std::string_view error_log;  // empty: the failure is returned unlogged
};

inline constexpr std::string_view kTrovaComponent = "identity/trova";

std::span<const Operation> Operations();
const Operation& OperationOf(OperationID id);

}  // namespace lib::tavrin::identity::trova
