// Tenant authorization: the strategy interface that every operation's chain
// and every handler's scope check go through, and the one selection of the
// process's strategy at start.
// Thread-safe: the strategy is chosen once before serving and only read
// afterwards; strategies themselves are safe for concurrent requests.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ambry::handlers {

// A permission scope, such as "ambry.records.read".
using Scope = std::string_view;

// The collection argument of a scope check over many collections: a
// trailing "*" names every collection whose name starts with what precedes
// it (no collection name may hold "*"); "*" alone names all of a tenant's.
inline constexpr std::string_view kEveryCollection = "*";
inline std::string CollectionsWithPrefix(std::string_view prefix) { return std::string(prefix) + "*"; }

class authStrategy {
 public:
  virtual ~authStrategy() = default;
  // The layer of one operation's chain, in front of next.
  virtual lib::http::HandlerFunc CreateAuthStrategy(lib::http::HandlerFunc next) = 0;
  // Whether the caller may use the scopes on collection of tenant (one
  // collection, or many as above); with enforce off a missing permission
  // only warns.
  virtual lib::Error isRequestAccessAllowed(const lib::http::Request& r, std::string_view tenant,
                                            std::string_view collection, bool enforce,
                                            std::span<const Scope> scopes) const = 0;
};

// Selects the process's strategy: "MultiTenantConf" the multi-tenant one,
// "SingleTenantConf" the single-tenant one; any other option logs "Unknown
// config option" and selects none. Only the first call selects, also among
// concurrent callers; every call logs "Setting tenant auth. strategy".
void SetAuthStrategy(std::string_view option);

// The selected strategy; nullptr before SetAuthStrategy.
std::shared_ptr<authStrategy> tenantAuthStrategy();

}  // namespace ambry::handlers
