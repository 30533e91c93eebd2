/*
 * Records a validated identity as context entries and builds the client that later answers
 * capability questions for it. The token policies call the first function with the info from their
 * validation and, where they need one, pass the second function's client as its source. Neither
 * keeps any state.
 */
#include "lib/tavrin/identity/tokens/enrich.h"

#include <memory>

#include "lib/tavrin/identity/oauth2/token_provider.h"
#include "lib/tavrin/identity/ostreld/client.h"
#include "lib/tavrin/identity/runtime/context.h"

namespace lib::tavrin::identity::tokens {

using namespace runtime;

Context enrichValidatedIdentityContext(const Context& ctx, const ValidateInfo& info,
                                       const runtimeContextOptions& options) {
  // WithValue returns a new context and leaves its argument alone, so each result has to be
  // carried on in c.
  Context c = WithValue(ctx, IdentitySubjectTypeContextKey, info.SubjectType);
  c = WithValue(c, IdentityUsernameContextKey, info.Name);
  // An empty name is still recorded as the user name above, but not as a principal name.
  if (!info.Name.empty()) c = WithValue(c, IdentityPrincipalNameContextKey, info.Name);
  if (!info.Tenant_.Name.empty()) c = WithValue(c, IdentityTenantContextKey, info.Tenant_.Name);
  c = WithValue(c, IdentityIssuerContextKey, info.Issuer);
  if (!options.tokenTypeDetail.value.empty()) c = WithValue(c, IdentityTokenTypeDetailContextKey, options.tokenTypeDetail);
  if (!info.ClientId.empty()) c = WithValue(c, IdentityClientIDContextKey, info.ClientId);
  if (!info.Kind.empty()) c = WithValue(c, IdentityKindContextKey, info.Kind);
  if (info.CacheControl != 0) c = WithValue(c, IdentityCacheControlKey, info.CacheControl);
  // Groups and capabilities are recorded even when empty, so a reader finds an empty list instead
  // of a missing entry.
  c = WithValue(c, IdentityGroupsContextKey, info.Groups);
  c = WithValue(c, IdentityCapabilitiesContextKey, info.Capabilities);
  if (options.source) c = WithValue(c, IdentityAuthorizationSourceContextKey, options.source);
  return c;
}

authz::AuthorizationSourcePtr newOstrelAuthorizationSource(const ValidateInfo& info, std::string token,
                                                           httpx::Client* via) {
  ostreld::ClientConfig config = ostreld::ClientConfigFrom(info.Scheme, info.Host, info.Port);
  config.HttpClient = (via != nullptr ? *via : httpx::SharedClient()).OneAttempt();
  // The token is moved into the provider, so it must not be used after this line.
  config.TokenProvider = oauth2::NewStaticTokenProvider(std::move(token));
  return std::make_shared<ostreld::Client>(ostreld::NewClient(std::move(config)));
}

}  // namespace lib::tavrin::identity::tokens
