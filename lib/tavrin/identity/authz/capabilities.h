// The capability questions of ostreld tokens: the source that authorizes a
// request (the ostreld client, the Pellix authorization source), found in
// the request context, and the error values the token policies share.
// Thread-safe: sources must allow concurrent calls; error values are
// immutable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace lib::tavrin::identity::authz {

// Handed unchanged to the source: an object of any JSON values.
using AuthorizationContext = lib::json::Value;

struct AuthorizationRequest {
  AuthorizationContext Context;  // "context"
  std::vector<std::string> Capabilities;  // "capabilities"
  std::string Scope;  // "scope"
  std::string Resource;  // "resource"
  std::vector<std::string> Permissions;  // "permissions"
};
// Each key left out when empty.
lib::json::Value MarshalJSON(const AuthorizationRequest& r);

class AuthorizationSource {
 public:
  virtual ~AuthorizationSource() = default;
  // Empty when the request is authorized.
  virtual Error Authorize(const lib::Context& ctx, const AuthorizationRequest& request) = 0;
};
using AuthorizationSourcePtr = std::shared_ptr<AuthorizationSource>;

// The source stored under "identityAuthorizationSource" (as an
// AuthorizationSourcePtr); ErrNoAuthorizationSourceSet otherwise.
Result<AuthorizationSourcePtr> AuthorizationSourceFrom(const lib::Context& ctx);

// Asks the context's source about capabilities alone; its answer unchanged.
Error CheckCapabilities(const lib::Context& ctx, const AuthorizationContext& authorization_context,
                        const std::vector<std::string>& capabilities);

const Error& ErrNoAuthorizationSourceSet();  // 422; also the "no ostreld client" error
inline const Error& ErrNoOstreldClientSet() { return ErrNoAuthorizationSourceSet(); }
const Error& ErrNoUsernameSet();        // 422
const Error& ErrNoSubjectTypeSet();     // 422
const Error& ErrNoIssuerSet();          // 422
const Error& ErrDeniedCapability();     // 403
const Error& ErrInvalidSubjectType();   // 401
const Error& ErrEmptyCapabilities();    // 401
const Error& ErrEmptyScopeResource();   // 401

}  // namespace lib::tavrin::identity::authz
