/*
 * Puts a token check in front of the request handlers. CreateAuthStrategy loads the settings once
 * and returns a closure that hands its requests to Serve, which either calls next or writes a JSON
 * refusal, not both. Serve tests exemption, presence of a token, its value, the tenant and then
 * the operation, so the first failing test picks the status. It works on the copies made by
 * readSettings, so a later change of the configuration does not reach a strategy whose first chain
 * exists.
 */
#include "ambry/handlers/single_tenant_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "ambry/cfg/config.h"
#include "lib/http/canonical_path.h"
#include "lib/http/headers.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/logger.h"
#include "lib/tavrin/identity/requestx/requestx.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;
namespace contextutils = lib::observability::contextutils;

// N is deduced from the array, so a list can grow without a length kept beside it. Ids must match
// exactly, case included.
template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view id) {
  return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

// The service's own tenant administration: its routes are under "/system/"
// only, and a valid token passes them although they are listed as
// unsupported. The list decides by operation alone, whatever tenant the path
// names.
constexpr std::string_view kTenantAdministration[] = {"createTenant", "deleteTenant"};

// createTenant is in both lists and so passes; configureExport is only in the first and is
// refused.
bool refusedOnVyx(std::string_view op) {
  return listed(vyxUnsupportedApiList, op) && !listed(kTenantAdministration, op);
}

// The client sees only reason, as the code and again at the end of the message; cause goes to the
// log alone.
void refuse(lib::http::ResponseWriter& w, const lib::http::Request& r, int status, std::string_view reason,
            std::string_view op, const lib::Error& cause = {}) {
  logging::From(r.context).Error(cause, "Unable to authorize the request", "reason", reason, "opId", op);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  lib::json::StreamWriter json(body);
  json.BeginObject();
  json.Name("code");
  json.String(reason);
  json.Name("message");
  json.String(std::string("Unable to authorize the request: ") + std::string(reason));
  json.EndObject();
  (void)w.Write(body);
}

}  // namespace

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // The high four bits come first, so byte 0x5b becomes "5b" and the 32-byte digest 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must be equal before it
  // runs.
  if (a.size() != b.size()) return false;
  // Two empty views are equal here; Serve therefore tests token_ for emptiness itself before it
  // compares.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> getHeaderValue(const lib::http::Request& r, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const std::string_view v = r.headers.Get(name);
    // A header present with an empty value counts as absent, and the search goes on to the next
    // name.
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> getTenantFromRequest(const lib::http::Request& r) {
  return lib::http::PathTenant(r.Path());
}

void sTenantAuth::readSettings() {
  const logging::Logger log = logging::globalLogger();
  zurnK_ = cfg::SingleTenantConf.ZurnK;
  if (zurnK_) {
    if (cfg::SingleTenantConf.Pass4SymmKey.empty()) {
      // Only logged: the strategy is still built, and Serve answers 500 to requests that bring a
      // token.
      log.Error(lib::errors::New("missing config"), "Single tenant auth enabled but missing signing key in config");
    }
    pass4SymmKey_ = cfg::SingleTenantConf.Pass4SymmKey;
  } else if (cfg::SingleTenantConf.SingleTenantToken.empty()) {
    // No token configured: no token matches, so every request that needs
    // one is refused.
    log.Error(lib::errors::New("missing config"), "Single tenant auth enabled but missing token in config");
  }
  token_ = cfg::SingleTenantConf.SingleTenantToken;
}

lib::http::HandlerFunc sTenantAuth::CreateAuthStrategy(lib::http::HandlerFunc next) {
  // Chains may be built concurrently: call_once makes the others wait until the settings are
  // complete.
  std::call_once(settings_once_, [this] { readSettings(); });
  // Holding self keeps the strategy alive for as long as the returned handler exists.
  return [self = shared_from_this(), next = std::move(next)](lib::http::ResponseWriter& w, lib::http::Request& r) {
    self->Serve(next, w, r);
  };
}

void sTenantAuth::Serve(const lib::http::HandlerFunc& next, lib::http::ResponseWriter& w,
                        lib::http::Request& r) const {
  const std::string op = contextutils::OperationIDFrom(r.context);
  // Exempt operations leave before the settings are looked at, so probes work even without a
  // configured token or key.
  if (listed(vyxAuthExemptApiList, op)) return next(w, r);

  const std::optional<std::string> token = lib::tavrin::identity::requestx::AuthorizationTokenFromRequest(r);
  if (!token) return refuse(w, r, 400, "missing-token", op);
  if (zurnK_) {
    // An empty key would still produce a digest, one that needs no secret to compute, so it is
    // refused before the comparison.
    if (pass4SymmKey_.empty()) return refuse(w, r, 500, "missing-signing-key", op, lib::errors::New("missing config"));
    const std::optional<std::string> referer = getHeaderValue(r, {"Referer"});
    if (!referer) return refuse(w, r, 400, "missing-signing-input", op);
    // hmacSha256Hex writes lower-case digits; lowering the token lets an upper-case digest match.
    // The configured token below is compared with its case intact.
    if (!constantTimeEqual(hmacSha256Hex(pass4SymmKey_, *referer), lib::http::LowerAscii(*token))) {
      return refuse(w, r, 401, "invalid-token", op);
    }
  } else if (token_.empty() || !constantTimeEqual(*token, token_)) {
    return refuse(w, r, 401, "invalid-token", op);
  }
  // Only the presence of a tenant matters here; its value is dropped.
  if (!getTenantFromRequest(r)) return refuse(w, r, 400, "missing-tenant", op);
  // Tested after the token, so a wrong token on an unsupported operation gets 401, not 403.
  if (refusedOnVyx(op)) return refuse(w, r, 403, "not allowed on Vyx", op);
  next(w, r);
}

lib::Error sTenantAuth::isRequestAccessAllowed(const lib::http::Request&, std::string_view, std::string_view, bool,
                                               std::span<const Scope>) const {
  return {};
}

}  // namespace ambry::handlers
