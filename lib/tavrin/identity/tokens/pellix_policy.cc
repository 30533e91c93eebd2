/*
 * Checks Pellix tokens and decides what their holders may do, using permission strings fetched
 * from Trova. Validate accepts the token, EnrichContext turns the result into a context holding a
 * client copy, the permission list and an authorization source, and Authorize later reads that
 * list and source back from the context. The list travels from EnrichContext to the source through
 * the request, so a non-empty one saves a second fetch. An empty list makes the source ask Trova
 * again, with the same rule for API keys in both places.
 */
#include "lib/tavrin/identity/tokens/pellix_policy.h"

#include <algorithm>
#include <cctype>

#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/enrich.h"

namespace lib::tavrin::identity::tokens {
namespace {

// An empty string counts as blank. The cast matters because isspace is undefined for negative char
// values, which non-ASCII bytes can have.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// A non-object context, a missing member and a non-string value all become "", which the Pellix
// source then rejects as an empty scope or resource.
std::string textMember(const authz::AuthorizationContext& ac, std::string_view name) {
  const lib::json::Value* v = ac.is_object() ? ac.Find(name) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

const Error& errPellixValidatorNotConfigured() {
  static const Error e = errors::New("pellix validator is not configured");
  return e;
}

Result<runtime::ValidateInfo> pellixTokenPolicy::Validate(const Context& ctx, const RuntimeContextInput& input) const {
  if (!input.RuntimeClient) return errPellixValidatorNotConfigured();
  const std::shared_ptr<trova::RuntimeClient>& client = input.RuntimeClient;
  const std::string& token = input.Token;
  // The lambda borrows client and token from input, so it must not outlive this call's argument.
  authn::RemoteValidator remote = [&client, &token](const Context& c, std::string_view tenant) {
    return client->CloneWithToken(token)->ValidateToken(c, tenant);
  };
  return authn::DoValidation(ctx, remote, lvh_, input.Tenant, input.Token).info;
}

Result<Context> pellixTokenPolicy::EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                                 const RuntimeContextInput& input) const {
  if (info == nullptr) return authz::ErrNotAuthorized();
  if (!input.RuntimeClient) return errPellixValidatorNotConfigured();
  runtime::ValidateInfo copy = *info;
  // The validated tenant wins; the request's is used only when that one is blank. Resetting the
  // whole struct first keeps other fields of the nameless tenant from being paired with the new
  // name.
  if (blank(copy.Tenant_.Name) && !blank(input.Tenant)) {
    copy.Tenant_ = runtime::Tenant{};
    copy.Tenant_.Name = input.Tenant;
  }
  std::shared_ptr<trova::RuntimeClient> client = input.RuntimeClient->CloneWithToken(input.Token)->CloneWithTenant(input.Tenant);
  std::vector<std::string> permissions;
  if (copy.Kind == "api_key") {
    auto sets = client->GetTokenPermissions(ctx, input.Tenant);
    if (!sets.ok()) return sets.error();
    for (const runtime::PermissionSet& s : *sets) {
      // Assignment, not appending: with several sets of this name the last one decides, and one
      // without a permission list clears what an earlier one gave.
      if (s.Kind == "api_key" && s.Name == copy.Name) permissions = s.Permissions.value_or(std::vector<std::string>{});
    }
  } else if (!blank(copy.Name)) {
    auto list = client->ListMemberPermissions(ctx, input.Tenant, copy.Name);
    if (!list.ok()) return list.error();
    permissions = std::move(list->Items);
  }
  auto source = std::make_shared<pellixAuthorizationSource>(client, input.Tenant, copy.Name, copy.Kind);
  Context c = enrichValidatedIdentityContext(ctx, copy, {runtime::TokenTypeDetail{"pellix"}, source});
  c = runtime::WithValue(c, runtime::IdentityClientContextKey, client);
  c = runtime::WithValue(c, runtime::IdentityPrincipalPermissionsContextKey, std::move(permissions));
  // Set after enrichValidatedIdentityContext, which writes the token's own subject type under this
  // key; swapping the two would change the final value.
  c = runtime::WithValue(c, runtime::IdentitySubjectTypeContextKey, std::string("PellixAllUsers"));
  return c;
}

Error pellixTokenPolicy::Authorize(const Context& ctx, const runtime::ValidateInfo* /*info*/,
                                   const authz::AuthorizationContext& authorization_context,
                                   const std::vector<std::string>& /*capabilities*/) const {
  auto source = authz::AuthorizationSourceFrom(ctx);
  if (!source.ok()) return source.error();
  auto permissions = runtime::ValueFrom<std::vector<std::string>>(ctx, runtime::IdentityPrincipalPermissionsContextKey,
                                                                  runtime::ErrNoPrincipalPermissionsSet());
  authz::AuthorizationRequest request;
  request.Context = authorization_context;
  request.Scope = textMember(authorization_context, "scope");
  request.Resource = textMember(authorization_context, "resource");
  // A missing list is no error here: the request goes on without strings and the source fetches
  // them itself.
  if (permissions.ok()) request.Permissions = std::move(*permissions);
  return (*source)->Authorize(ctx, request);
}

Error pellixAuthorizationSource::Authorize(const lib::Context& ctx, const authz::AuthorizationRequest& request) {
  if (blank(request.Scope) || blank(request.Resource)) return authz::ErrEmptyScopeResource();
  if (!request.Permissions.empty()) return authz::Check(ctx, request.Scope, request.Resource, request.Permissions);
  if (kind_ != "api_key" && !blank(principal_)) {
    auto list = client_->ListMemberPermissions(ctx, tenant_, principal_);
    if (!list.ok()) return list.error();
    return authz::Check(ctx, request.Scope, request.Resource, list->Items);
  }
  auto sets = client_->GetTokenPermissions(ctx, tenant_);
  if (!sets.ok()) return sets.error();
  // An API key is held to its own set, as EnrichContext holds it; the
  // union of every set would widen a key whose own set is empty.
  std::vector<std::string> own;
  for (const runtime::PermissionSet& s : *sets) {
    if (s.Kind == "api_key" && s.Name == principal_) own = s.Permissions.value_or(std::vector<std::string>{});
  }
  return authz::Check(ctx, request.Scope, request.Resource, own);
}

}  // namespace lib::tavrin::identity::tokens
