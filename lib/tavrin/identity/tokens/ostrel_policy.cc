/*
 * Validates two kinds of ostrel token, ostrel.qo and ostrel.vu, and authorizes the users they
 * name. Validate checks the tenant claim first, then lets the method for the token's kind work out
 * where its keys live and set the verify client, and only then verifies the claims and builds the
 * info. The kinds part again afterwards: a qo identity gets an ostreld client as its capability
 * source, while a vu identity carries its capabilities in the token. Authorize learns the kind
 * from the context, so EnrichContext has to run before it.
 */
#include "lib/tavrin/identity/tokens/ostrel_policy.h"

#include <memory>

#include "lib/http/headers.h"
#include "lib/http/percent_encode.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authn/errors.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/cfg/cfg.h"
#include "lib/tavrin/identity/dorra/client.h"
#include "lib/tavrin/identity/ostreld/client.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/enrich.h"
#include "lib/tavrin/identity/tokens/tenant_binding.h"

namespace lib::tavrin::identity::tokens {

// True when the issuer is an https URL without a path whose host is expected_host or lies below
// it; the port is not compared.
bool validateIssuer(std::string_view issuer, std::string_view expected_host) {
  const size_t sep = issuer.find("://");
  if (sep == std::string_view::npos || lib::http::LowerAscii(issuer.substr(0, sep)) != "https") return false;
  std::string normal = "https" + std::string(issuer.substr(sep));
  Result<authn::IssuerURL> url = authn::ParseIssuerURL(normal);
  if (!url.ok() || !url->path.empty()) return false;
  std::string host, port;
  splitHostPort(url->host, &host, &port);
  host = lib::http::LowerAscii(trim(host));
  const std::string expected = lib::http::LowerAscii(trim(expected_host));
  // Without this, two empty names would be equal, and an empty expected name would match any host
  // that ends in a dot.
  if (host.empty() || expected.empty()) return false;
  if (host == expected) return true;
  // Requires a whole label before the suffix: for "acme.test", "a.acme.test" passes and
  // "xacme.test" does not.
  return host.size() > expected.size() + 1 && host.ends_with(expected) &&
         host[host.size() - expected.size() - 1] == '.';
}

// Pieces are trimmed and empty ones dropped, so " a, ,b" gives "a" and "b", and an empty text
// gives an empty list. Order and repeats are kept.
std::vector<std::string> parseCommaSeparatedClaim(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    // Without a comma, substr takes the rest of the text, so the last piece is stored before the
    // loop ends.
    std::string piece = trim(text.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Error ostrelTokenPolicy::authenticateQOToken(authn::TokenValidationContext* vc) const {
  const std::string& tenant = vc->Claims.Tenant;
  // A blank tenant would leave the suffix alone as the expected host.
  if (blank(tenant)) return authn::ErrTenantMissing();
  const std::string suffix =
      options_.IssuerSuffix.empty() ? std::string(cfg::ExpectedEnvIssuerSuffix()) : options_.IssuerSuffix;
  // Ties the issuer to the tenant claim: tenant "acme" with suffix ".ostrel.localhost" expects
  // "acme.ostrel.localhost". The suffix has to bring its own leading dot.
  if (!validateIssuer(vc->Claims.Issuer, tenant + suffix)) return errInvalidIssuer();
  const std::string_view iss = vc->Claims.Issuer;
  // The separator is known to exist, since validateIssuer has just accepted this text.
  Result<authn::IssuerURL> url = authn::ParseIssuerURL("https" + std::string(iss.substr(iss.find("://"))));
  if (!url.ok()) return url.error();
  splitHostPort(url->host, &vc->Host, &vc->Port);
  // Filled in before the key client is configured, so key requests and the port later reported in
  // the info agree.
  if (vc->Port.empty()) vc->Port = "8089";
  vc->Scheme = url->scheme;
  vc->IssuerURL_ = *url;
  ostreld::ClientConfig keys = ostreld::ClientConfigFrom(vc->Scheme, vc->Host, vc->Port);
  keys.HttpClient = (options_.Via != nullptr ? *options_.Via : httpx::SharedClient()).OneAttempt();
  vc->VerifyClient = std::make_shared<ostreld::Client>(ostreld::NewClient(std::move(keys)));
  return Error();
}

Error ostrelTokenPolicy::authenticateVUToken(authn::TokenValidationContext* vc) const {
  const std::string& tenant = vc->Claims.Tenant;
  if (blank(tenant)) return authn::ErrTenantMissing();
  // The resource group name becomes one path segment, never a way up.
  const std::string& rg = vc->Claims.Issuer;
  if (rg.empty() || rg == "." || rg == "..") return errInvalidIssuer();
  const std::string api_host =
      options_.PellixAPIHost.empty() ? std::string(cfg::GetPellixAPIHost()) : options_.PellixAPIHost;
  vc->Scheme = "https";
  // The tenant goes into the host unescaped, which relies on Validate having checked it as a
  // tenant name.
  vc->Host = tenant + "." + api_host;
  vc->Port = "443";
  // Tenant "acme" and group "r1" give the path "/acme/dorra/v1/rg/r1". Encoding keeps a slash in
  // the claim from adding segments.
  authn::IssuerURL url{"https", vc->Host, "/" + tenant + "/dorra/v1/rg/" + lib::http::PercentEncode(rg)};
  vc->IssuerURL_ = url;
  // The client gets the URL built here as its issuer, because the claim alone does not say where
  // the keys are.
  vc->VerifyClient = std::make_shared<dorra::Client>(
      dorra::NewClient("", {.Scheme = vc->Scheme, .Host = vc->Host, .Issuer = url.String(), .Via = options_.Via}));
  return Error();
}

Result<runtime::ValidateInfo> ostrelTokenPolicy::Validate(const Context& ctx, const RuntimeContextInput& input) const {
  Result<authn::TokenValidationContext> parsed = authn::ParseAndInspectToken(ctx, input.Token);
  if (!parsed.ok()) return parsed.error();
  authn::TokenValidationContext& vc = *parsed;
  vc.RequestURLTenant = input.RequestURLTenant;
  const std::string& detail = vc.TokenTypeDetail.value;
  const bool supported = detail == "ostrel.qo" || detail == "ostrel.vu";
  // Other kinds skip the tenant checks and end in the token type error below, whatever their
  // tenant claim holds.
  if (supported) {
    if (blank(vc.Claims.Tenant)) return authn::ErrTenantMissing();
    // The claim names hosts and paths below: only a tenant name may.
    if (!authz::IsValidTenantName(vc.Claims.Tenant)) return errInvalidTenantClaim();
    if (Error err = validateRequestURLTenant(vc.Claims.Tenant, input.RequestURLTenant)) return err;
  }
  Error err;
  if (detail == "ostrel.vu") {
    err = authenticateVUToken(&vc);
  } else if (detail == "ostrel.qo") {
    err = authenticateQOToken(&vc);
  } else {
    err = runtime::ErrInvalidTokenTypeDetail();
  }
  if (err) return err;
  jose::Expected want;
  want.audiences = {"ostrel"};
  want.time = std::chrono::system_clock::now();
  // Up to here the claims are only what the token says about itself; they were used to find the
  // keys and to refuse early. The info below must be filled after this call.
  if (Error e = authn::ValidateVerifiedClaims(ctx, &vc, want)) return e;
  if (blank(vc.Claims.Tenant)) return authn::ErrTenantMissing();
  if (vc.Claims.SubjectType != "User") return authz::ErrInvalidSubjectType();
  runtime::ValidateInfo info;
  info.Tenant_.Name = vc.Claims.Tenant;
  info.Name = vc.Claims.Subject;
  // For ostrel.vu this is the bare group name from the claim, not the URL built for the key
  // client.
  info.Issuer = vc.Claims.Issuer;
  info.Host = vc.Host;
  info.Scheme = vc.Scheme;
  info.Port = vc.Port;
  info.CacheControl = 60;
  info.ClientId = "unknown";
  info.SubjectType = vc.Claims.SubjectType;
  // Authorize reads this list for ostrel.vu tokens; for ostrel.qo it asks through
  // CheckCapabilities instead.
  info.Capabilities = parseCommaSeparatedClaim(vc.Claims.Capabilities);
  return info;
}

Result<Context> ostrelTokenPolicy::EnrichContext(const Context& ctx, const runtime::ValidateInfo* info,
                                                 const RuntimeContextInput& input) const {
  if (info == nullptr) return authz::ErrNotAuthorized();
  // The info does not carry the token's kind, so it is read from the token again.
  Result<runtime::TokenTypeDetail> detail = ParseTokenTypeDetailFromToken(input.Token);
  if (!detail.ok()) return detail.error();
  authz::AuthorizationSourcePtr source;
  // For ostrel.vu the source stays null, and the context then gets no source entry.
  if (detail->value == "ostrel.qo") source = newOstrelAuthorizationSource(*info, input.Token, options_.Via);
  return enrichValidatedIdentityContext(ctx, *info, {*detail, source});
}

Error ostrelTokenPolicy::Authorize(const Context& ctx, const runtime::ValidateInfo* info,
                                   const authz::AuthorizationContext& authorization_context,
                                   const std::vector<std::string>& capabilities) const {
  if (info == nullptr) return authz::ErrNotAuthorized();
  if (info->SubjectType != "User") return authz::ErrInvalidSubjectType();
  // Fails when the kind can't be read from the context.
  Result<runtime::TokenTypeDetail> detail = tokenTypeDetailFromContext(ctx);
  if (!detail.ok()) return detail.error();
  if (detail->value == "ostrel.vu") {
    if (capabilities.empty()) return authz::ErrEmptyCapabilities();
    std::string missing;
    for (const std::string& c : capabilities) {
      // Collects the absent capabilities instead of stopping at the first: asking for a, b and c
      // with only b granted reports "a, c".
      if (std::find(info->Capabilities.begin(), info->Capabilities.end(), c) != info->Capabilities.end()) continue;
      if (!missing.empty()) missing += ", ";
      missing += c;
    }
    // Each requested capability was found in the token's own list, so no daemon is asked.
    if (missing.empty()) return Error();
    return httpx::NewIdentityError(401, "Unauthorized", "required capabilities missing from ostrel.vu token: " + missing);
  }
  if (detail->value == "ostrel.qo") {
    if (capabilities.empty()) return authz::ErrEmptyCapabilities();
    return authz::CheckCapabilities(ctx, authorization_context, capabilities);
  }
  // Reached only when the context holds some other kind; it is refused by default.
  return authz::ErrNotAuthorized();
}

}  // namespace lib::tavrin::identity::tokens
