/*
 * Validates tokens whose issuer is a resource group URL, and turns them into an identity that
 * later steps record and authorize. Validate parses the token, lets authenticate take the tenant
 * from the issuer and set up the key client, compares that tenant with the request's, and only
 * then has postValidate verify the claims. buildValidateInfo runs last, on verified claims. The
 * token context is filled in place along the way, so these steps can't be reordered. EnrichContext
 * and Authorize work on the resulting info and refuse a null one.
 */
#include "lib/tavrin/identity/tokens/dorra_policy.h"

#include <memory>

#include "lib/observability/logging/context.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/cfg/cfg.h"
#include "lib/tavrin/identity/dorra/client.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/enrich.h"
#include "lib/tavrin/identity/tokens/tenant_binding.h"

namespace lib::tavrin::identity::tokens {
namespace {

namespace logging = observability::logging;

// "/{tenant}/dorra/v1/rg/{rg}" with both names non-empty; the tenant.
bool resourceGroupTenant(std::string_view path, std::string* tenant) {
  // For "/acme/dorra/v1/rg/r1" the first slash is dropped, the next one is found at 4, the tenant
  // is "acme" and the group "r1".
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  // Keeps its leading slash, because kMiddle begins with one.
  std::string_view rest = path.substr(slash);
  constexpr std::string_view kMiddle = "/dorra/v1/rg/";
  // substr cuts at the end of the text, so a short path simply compares unequal; once this passes,
  // the next substr can't run out of range.
  if (rest.substr(0, kMiddle.size()) != kMiddle) return false;
  std::string_view rg = rest.substr(kMiddle.size());
  // The group must be the last segment: a trailing slash or a further segment is refused. The
  // tenant is written only after this check.
  if (rg.empty() || rg.find('/') != std::string_view::npos) return false;
  *tenant = std::string(path.substr(0, slash));
  return true;
}

}  // namespace

Result<authn::IssuerURL> dorraTokenPolicy::validateDorraIssuer(const runtime::ClaimsInfo& claims,
                                                               std::string* tenant) const {
  // A host set in the options takes precedence over the configured one.
  const std::string expected =
      options_.PellixAPIHost.empty() ? std::string(cfg::GetPellixAPIHost()) : options_.PellixAPIHost;
  Result<authn::IssuerURL> url = authn::ParseIssuerURL(claims.Issuer);
  if (!url.ok()) return errors::Wrap(url.error(), "invalid issuer URL");
  // The keys found through the issuer must not be open to change on the way.
  if (url->scheme != "https") return errInvalidIssuer();
  std::string host, port;
  // The port is split off so that only the host name is compared.
  splitHostPort(url->host, &host, &port);
  // The dot keeps the match on a label boundary. With "api.test" expected, "acme.api.test" passes,
  // "myapi.test" fails because "y" precedes the suffix, and ".api.test" fails because nothing
  // stands before the dot.
  const bool under = host == expected ||
                     (host.size() > expected.size() + 1 && host.ends_with(expected) &&
                      host[host.size() - expected.size() - 1] == '.');
  if (!under) return errInvalidIssuer();
  // The left side fills the tenant that the right side checks, so the order counts.
  if (!resourceGroupTenant(url->path, tenant) || !authz::IsValidTenantName(*tenant)) return errInvalidIssuer();
  // The tenant claim is optional, but when present it must agree with the issuer, which is what
  // decides the tenant.
  if (!blank(claims.Tenant) && trim(claims.Tenant) != *tenant) return errInvalidIssuer();
  return url;
}

Error dorraTokenPolicy::authenticate(authn::TokenValidationContext* vc, std::string* tenant) const {
  Result<authn::IssuerURL> url = validateDorraIssuer(vc->Claims, tenant);
  if (!url.ok()) return url.error();
  std::string host, port;
  splitHostPort(url->host, &host, &port);
  vc->IssuerURL_ = *url;
  vc->Host = host;
  vc->Scheme = url->scheme;
  // The default port goes into the token context only; the client below gets the port as the
  // issuer wrote it, possibly empty.
  vc->Port = port.empty() ? "443" : port;
  // The client gets the issuer exactly as the token spells it, not a URL rebuilt from its parts.
  vc->VerifyClient = std::make_shared<dorra::Client>(dorra::NewClient(
      "", {.Scheme = url->scheme, .Host = host, .Port = port, .Issuer = vc->Claims.Issuer, .Via = options_.Via}));
  return Error();
}

Error dorraTokenPolicy::postValidate(const Context& ctx, authn::TokenValidationContext* vc) const {
  jose::Expected want;
  want.time = std::chrono::system_clock::now();
  // The claims count as verified only once this succeeds, so the checks below must follow it.
  if (Error err = authn::ValidateVerifiedClaims(ctx, vc, want)) return err;
  if (vc->Claims.Subject.empty()) return authn::ErrSubjectMissing();
  if (vc->Claims.ResourceGroupUrl.empty()) return authn::ErrResourceGroupUrlMissing();
  // Authorize accepts only "User". A token without the claim is treated as one, while any other
  // stated type is kept and refused there.
  if (vc->Claims.SubjectType.empty()) vc->Claims.SubjectType = "User";
  return Error();
}

Result<runtime::ValidateInfo> dorraTokenPolicy::buildValidateInfo(const authn::TokenValidationContext& vc,
                                                                  const std::string& tenant) const {
  // The request's own token goes to this address: https only.
  Result<authn::IssuerURL> rg = authn::ParseIssuerURL(vc.Claims.ResourceGroupUrl);
  if (!rg.ok()) return errors::Wrap(rg.error(), "invalid resource group URL");
  if (rg->scheme != "https") return errors::New("resource group URL must use https");
  runtime::ValidateInfo info;
  info.Name = vc.Claims.Subject;
  info.Issuer = vc.Claims.Issuer;
  info.Tenant_.Name = tenant;
  // Host and port come from the resource group URL, not from the issuer, because the authorization
  // source built in EnrichContext connects to them.
  splitHostPort(rg->host, &info.Host, &info.Port);
  if (info.Port.empty()) info.Port = "443";
  info.Scheme = rg->scheme;
  info.CacheControl = 60;
  info.ClientId = vc.Claims.ClientID.empty() ? "unknown" : vc.Claims.ClientID;
  info.SubjectType = vc.Claims.SubjectType;
  return info;
}

Result<runtime::ValidateInfo> dorraTokenPolicy::Validate(const Context& ctx, const RuntimeContextInput& input) const {
  const logging::Logger log = logging::From(ctx);
  Result<authn::TokenValidationContext> vc = authn::ParseAndInspectToken(ctx, input.Token);
  if (!vc.ok()) {
    // The cause goes to the log only; the caller gets the same error for a bad token, issuer,
    // signature or resource group URL.
    log.Info("Failed to validate token", "error", vc.error());
    return runtime::ErrUnauthorized();
  }
  std::string tenant;
  if (Error err = authenticate(&*vc, &tenant)) {
    log.Info("Issuer validation failed", "error", err);
    return runtime::ErrUnauthorized();
  }
  // IssuerURL_ is set by authenticate, so it can be dereferenced only after that succeeded.
  log.Debug("Issuer URL", "url", vc->IssuerURL_->String());
  // Checked before any key is fetched for the issuer.
  if (Error err = validateRequestURLTenant(tenant, input.RequestURLTenant)) return err;
  if (Error err = postValidate(ctx, &*vc)) {
    log.Info("Failed to verify token signature", "error", err);
    return runtime::ErrUnauthorized();
  }
  Result<runtime::ValidateInfo> info = buildValidateInfo(*vc, tenant);
  if (!info.ok()) {
    log.Info("Failed to parse resource group URL", "error", info.error());
    return runtime::ErrUnauthorized();
  }
  return info;
}

Result<Context> dorraTokenPolicy::EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                                const RuntimeContextInput& input) const {
  if (info == nullptr) return authz::ErrNotAuthorized();
  // The source asks for capabilities with the request's own token, at the host that Validate put
  // into the info.
  return enrichValidatedIdentityContext(
      ctx, *info, {runtime::TokenTypeDetail{"dorra"}, newOstrelAuthorizationSource(*info, input.Token, options_.Via)});
}

Error dorraTokenPolicy::Authorize(const Context& ctx, const runtime::ValidateInfo* info,
                                  const authz::AuthorizationContext& authorization_context,
                                  const std::vector<std::string>& capabilities) const {
  if (info == nullptr) return authz::ErrNotAuthorized();
  if (info->SubjectType != "User") return authz::ErrInvalidSubjectType();
  // An empty list is an error, so a caller that forgets to name a capability is not let through.
  if (capabilities.empty()) return authz::ErrEmptyCapabilities();
  return authz::CheckCapabilities(ctx, authorization_context, capabilities);
}

}  // namespace lib::tavrin::identity::tokens
