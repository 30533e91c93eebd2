// The multi-tenant authorization strategy: every request but the document
// and the two health probes passes the identity library's token middleware
// (Trova tokens validated locally against the configured issuer, or, in
// development mode, the in-memory identity service), and the handlers' scope
// checks test the caller's permission strings on the collection's resource.
// Thread-safe: the layer is built once, by the first CreateAuthStrategy
// call, before serving; requests and scope checks only read it.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambry/handlers/auth_strategy.h"
#include "lib/context/context.h"
#include "lib/http/response_writer.h"
#include "lib/runtime/runtime.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/identity/cfg/server_config.h"
#include "lib/tavrin/identity/trova/client.h"

namespace ambry::handlers {

// Operation ids that are served without authentication.
inline constexpr std::string_view mTenantAuthExemptApiList[] = {"getSpec", "getLiveness", "getReadiness"};

// Where the strategy finds the identity services; the defaults are the
// deployment's. Tests point them at stand-ins.
struct MultiTenantAuthOptions {
  lib::tavrin::identity::cfg::IdentityServerConfig server =
      lib::tavrin::identity::cfg::InternalIdentityServerConfig();
  std::vector<lib::tavrin::identity::trova::ServerOptions> serverOptions;
  // The identity HTTP client NewHttpIdentityClient sets; none: the shared one.
  lib::tavrin::httpx::Client* identityHTTP = nullptr;
  // Runs the key fetch task of local validation; none: lib::runtime::Default().
  lib::runtime::Runtime* runtime = nullptr;
  // Development mode: the layer in front of each chain's next; none: the
  // in-memory identity service of createMockAuthHandler.
  lib::http::Middleware devLayer;
};

class mTenantAuth : public authStrategy, public std::enable_shared_from_this<mTenantAuth> {
 public:
  explicit mTenantAuth(std::string name, MultiTenantAuthOptions options = {});

  // The authenticating layer is made on the first call (the in-memory
  // service or the key fetch task exist once per strategy); every call
  // gives a layer of its own in front of next.
  lib::http::HandlerFunc CreateAuthStrategy(lib::http::HandlerFunc next) override;
  lib::Error isRequestAccessAllowed(const lib::http::Request& r, std::string_view tenant, std::string_view collection,
                                    bool enforce, std::span<const Scope> scopes) const override;

  // Serves one request: the exempt operations go to next, all others to auth.
  static void Serve(const lib::http::HandlerFunc& next, const lib::http::HandlerFunc& auth,
                    lib::http::ResponseWriter& w, lib::http::Request& r);

  const std::string& name() const { return name_; }

 private:
  void buildLayer();

  std::string name_;
  MultiTenantAuthOptions options_;
  std::once_flag layer_once_;
  // Written once by buildLayer before serving.
  lib::http::Middleware layer_;
};

// tenant ":" "ambry." and the collection escaped as a query component; a
// trailing "*" (many collections, auth_strategy.h) stays a wildcard, so only
// a permission covering every collection it names grants it.
std::string CollectionResource(std::string_view tenant, std::string_view collection);

// Each scope in turn through the identity library's check: with enforce a
// refusal gives ErrNotAuthorized at once; without, it is logged and the
// next scope is tested.
lib::Error CheckAccess(const lib::Context& ctx, std::string_view resource, const std::vector<std::string>& permissions,
                       bool enforce, std::span<const Scope> scopes);

// Sets the identity HTTP client (the shared one when none is given) to a
// 10 s time-out per attempt and linear jittered waits of 1 to 5 s. Process
// settings: a client that has already sent a request keeps its own, which
// is logged.
void NewHttpIdentityClient(lib::tavrin::httpx::Client* client = nullptr);

}  // namespace ambry::handlers
