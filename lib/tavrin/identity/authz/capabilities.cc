/*
 * Writes authorization requests as JSON, finds the authorization source held in a context and puts
 * capability questions to it. CheckCapabilities looks the source up through
 * AuthorizationSourceFrom, and a failed lookup ends the check before Authorize is called. The
 * shared error values are built on first use and handed out by reference.
 */
#include "lib/tavrin/identity/authz/capabilities.h"

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/httpx/status_text.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::authz {

namespace json = lib::json;

json::Value MarshalJSON(const AuthorizationRequest& r) {
  auto list = [](const std::vector<std::string>& items) {
    json::Array a;
    for (const auto& s : items) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  json::Value out = json::Object();
  // A Context that is not an object is left out just like an empty object, so no "context" key
  // appears for either.
  if (r.Context.is_object() && !r.Context.as_object().empty()) out.Set("context", r.Context);
  if (!r.Capabilities.empty()) out.Set("capabilities", list(r.Capabilities));
  if (!r.Scope.empty()) out.Set("scope", json::Value(r.Scope));
  if (!r.Resource.empty()) out.Set("resource", json::Value(r.Resource));
  if (!r.Permissions.empty()) out.Set("permissions", list(r.Permissions));
  return out;
}

Result<AuthorizationSourcePtr> AuthorizationSourceFrom(const lib::Context& ctx) {
  auto source = runtime::ValueFrom<AuthorizationSourcePtr>(ctx, runtime::IdentityAuthorizationSourceContextKey,
                                                           ErrNoAuthorizationSourceSet());
  // A null pointer stored under the key passes the typed lookup. It is turned into the same error
  // here because CheckCapabilities dereferences the pointer without another test.
  if (source.ok() && *source == nullptr) return ErrNoAuthorizationSourceSet();
  return source;
}

Error CheckCapabilities(const lib::Context& ctx, const AuthorizationContext& authorization_context,
                        const std::vector<std::string>& capabilities) {
  auto source = AuthorizationSourceFrom(ctx);
  if (!source.ok()) return source.error();
  // Scope, Resource and Permissions stay empty, so MarshalJSON would write at most "context" and
  // "capabilities" for this request.
  AuthorizationRequest request;
  request.Context = authorization_context;
  request.Capabilities = capabilities;
  return (*source)->Authorize(ctx, request);
}

namespace {
Error identityError(int code, const char* message) {
  return httpx::NewIdentityError(code, std::string(httpx::StatusText(code)), message);
}
}  // namespace

// The function-local static is initialised once, even under concurrent first calls, and needs no
// ordering against statics in other files.
#define AUTHZ_ERROR(name, code, message)                   \
  const Error& name() {                                    \
    static const Error e = identityError(code, message);   \
    return e;                                              \
  }

AUTHZ_ERROR(ErrNoAuthorizationSourceSet, 422, "no authorization source set on the context")
AUTHZ_ERROR(ErrNoUsernameSet, 422, "no username set on the context")
AUTHZ_ERROR(ErrNoSubjectTypeSet, 422, "no subject_type set on the context")
AUTHZ_ERROR(ErrNoIssuerSet, 422, "no issuer set on the context")
AUTHZ_ERROR(ErrDeniedCapability, 403, "capability mismatch detected")
AUTHZ_ERROR(ErrInvalidSubjectType, 401, "no subject type available or invalid")
AUTHZ_ERROR(ErrEmptyCapabilities, 401, "no capabilities provided for user token")
AUTHZ_ERROR(ErrEmptyScopeResource, 401, "scope or resource cannot be empty")

#undef AUTHZ_ERROR

}  // namespace lib::tavrin::identity::authz
