// The single-tenant authorization strategy: one configured bearer token, or
// in container-platform mode the HMAC-SHA256 of the "Referer" header, tested
// before any operation runs; a few operations need no token and a few are
// refused by the single-tenant service. Scope checks always pass.
// Thread-safe: the settings are read once when the first chain is built,
// before serving; requests only read them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ambry/handlers/auth_strategy.h"

namespace ambry::handlers {

// Operation ids that need no token.
inline constexpr std::string_view vyxAuthExemptApiList[] = {"getSpec", "getReadiness", "getLiveness", "ping"};
// Operation ids the single-tenant service refuses.
inline constexpr std::string_view vyxUnsupportedApiList[] = {
    "getEntitlements", "getSnapshotInfo", "createTenant",           "deleteTenant",
    "setEntitlements", "exportSnapshot",  "getExportConfiguration", "configureExport"};

class sTenantAuth : public authStrategy, public std::enable_shared_from_this<sTenantAuth> {
 public:
  explicit sTenantAuth(std::string name) : name_(std::move(name)) {}

  // Reads the token, the mode and the HMAC key from the configuration on
  // the first call (logging a missing token or key once); every call gives
  // a layer of its own in front of next.
  lib::http::HandlerFunc CreateAuthStrategy(lib::http::HandlerFunc next) override;
  lib::Error isRequestAccessAllowed(const lib::http::Request& r, std::string_view tenant, std::string_view collection,
                                    bool enforce, std::span<const Scope> scopes) const override;

  // Serves one request in front of next.
  void Serve(const lib::http::HandlerFunc& next, lib::http::ResponseWriter& w, lib::http::Request& r) const;

  const std::string& name() const { return name_; }

 private:
  void readSettings();

  std::string name_;
  std::once_flag settings_once_;
  // Written once by readSettings before serving.
  std::string token_;
  std::string pass4SymmKey_;
  bool zurnK_ = false;
};

// HMAC-SHA256 of message under key as 64 lower-case hexadecimal digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// The first non-empty value among the named headers, in the order given.
std::optional<std::string> getHeaderValue(const lib::http::Request& r, std::initializer_list<std::string_view> names);

// The request path's tenant (lib::http::PathTenant): its first segment,
// decoded. Every routed path has more segments after it.
std::optional<std::string> getTenantFromRequest(const lib::http::Request& r);


// Equal length and equal bytes, in a time that does not depend on where
// the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ambry::handlers
