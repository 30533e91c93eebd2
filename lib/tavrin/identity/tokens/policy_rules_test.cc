/*
 * Pins down the rules shared by the token policies or belonging to the Dorra and ostreld ones:
 * which issuers and tenants are accepted, what goes into the context, and which error each refusal
 * gives. The tests call the functions directly with hand-made claims, infos and contexts, so no
 * token is signed and no key fetched. Tables list accepted and refused inputs side by side, and a
 * failing row names its input. The Authorize tests change one condition at a time, so each
 * expected error also shows which check comes first.
 */
#include <gtest/gtest.h>

#include "lib/tavrin/httpx/identity_error.h"
#include "lib/tavrin/identity/authz/authz.h"
#include "lib/tavrin/identity/authz/capabilities.h"
#include "lib/tavrin/identity/runtime/context.h"
#include "lib/tavrin/identity/tokens/dorra_policy.h"
#include "lib/tavrin/identity/tokens/enrich.h"
#include "lib/tavrin/identity/tokens/ostrel_policy.h"
#include "lib/tavrin/identity/tokens/tenant_binding.h"

namespace lib::tavrin::identity::tokens {
namespace {

TEST(ValidateIssuer, QoIssuerTable) {
  // The port is ignored and deeper subdomains pass, but the match must start at a dot:
  // "x.acme.ostrel.localhost" is accepted, "xacme.ostrel.localhost" is not. A bare "?" with
  // nothing after it already counts as a query.
  const struct {
    const char* issuer;
    bool ok;
  } cases[] = {
      {"https://acme.ostrel.localhost", true},
      {"https://acme.ostrel.localhost:8443", true},
      {"HTTPS://ACME.Ostrel.Localhost", true},
      {"https://x.acme.ostrel.localhost", true},
      {"https://acme.ostrel.localhost/", false},
      {"https://acme.ostrel.localhost/path", false},
      {"https://acme.ostrel.localhost?", false},
      {"https://acme.ostrel.localhost?a=1", false},
      {"https://acme.ostrel.localhost#f", false},
      {"https://u@acme.ostrel.localhost", false},
      {"http://acme.ostrel.localhost", false},
      {"https://xacme.ostrel.localhost", false},
      {"https://beta.ostrel.localhost", false},
      {"https://acme.ostrel.localhost.evil.example", false},
      {"acme.ostrel.localhost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateIssuer(c.issuer, "acme.ostrel.localhost"), c.ok) << c.issuer;
  }
  // A blank expected host must match no issuer, rather than act as a suffix that fits every host.
  EXPECT_FALSE(validateIssuer("https://acme.ostrel.localhost", " "));
}

TEST(ParseCommaSeparatedClaim, TrimsAndDropsEmptyPieces) {
  // The pieces are " a ", " ", "b" and "". Trimming empties the second, so it is dropped along
  // with the last.
  EXPECT_EQ(parseCommaSeparatedClaim(" a , ,b,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parseCommaSeparatedClaim("").empty());
  EXPECT_EQ(parseCommaSeparatedClaim("x"), (std::vector<std::string>{"x"}));
}

TEST(ValidateRequestURLTenant, SystemNamesAndMissingTenants) {
  // "system" and "servicesNS" in the URL are open to a "system" token alone. Spaces around names
  // are ignored, and a missing tenant is refused even when both sides are empty, so equality by
  // itself is not enough.
  const struct {
    const char* token;
    const char* url;
    bool ok;
  } cases[] = {
      {"acme", "acme", true},
      {"acme ", " acme", true},
      {"acme", "beta", false},
      {"acme", "", false},
      {"acme", "system", false},
      {"acme", "servicesNS", false},
      {"system", "system", true},
      {"system", "servicesNS", true},
      {"system", "acme", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + "|" + c.url);
    Error err = validateRequestURLTenant(c.token, c.url);
    EXPECT_EQ(err.ok(), c.ok) << err.Message();
  }
}

TEST(TenantMismatchError, ForbiddenWithQuotedTenantsAndDetails) {
  // The quote inside the tenant name shows that the message escapes it while the details keep the
  // raw value.
  Error err = tenantMismatchError("ac\"me", "beta");
  const httpx::IdentityError* ie = httpx::AsIdentityError(err);
  // A fatal check, because the lines below dereference the pointer.
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->StatusCode, 403);
  EXPECT_EQ(ie->Status, "Forbidden");
  EXPECT_EQ(ie->Message_, R"(token tenant "ac\"me" does not match requested tenant "beta")");
  EXPECT_EQ(ie->Details.Find("tokenTenant")->as_string(), "ac\"me");
  // The requested tenant appears under two detail keys, and both must hold the same value.
  EXPECT_EQ(ie->Details.Find("requestURLTenant")->as_string(), "beta");
  EXPECT_EQ(ie->Details.Find("requestedTenant")->as_string(), "beta");
}

TEST(DorraIssuer, HostsPathsAndSchemes) {
  ValidationOptions o;
  // Accepted issuers have this host or one below it.
  o.PellixAPIHost = "pellix.localhost";
  dorraTokenPolicy policy(o);
  // The tenant is taken from the path, not the host: "a.b.pellix.localhost" still yields "acme".
  // An empty tenant claim is allowed, but a filled one must agree with the path. Unlike
  // validateIssuer above, the host comparison is case-sensitive, so "acme.Pellix.localhost" is
  // refused. Exactly one group name may end the path, which rules out "rg/", "g1/keys" and the
  // ".." row.
  const struct {
    const char* iss;
    const char* tenant_claim;
    const char* tenant;  // nullptr: refused
  } cases[] = {
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/g1", "", "acme"},
      {"https://pellix.localhost/acme/dorra/v1/rg/g1", "", "acme"},
      {"https://a.b.pellix.localhost:8443/acme/dorra/v1/rg/g1", "", "acme"},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/g1", "acme", "acme"},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/g1", "beta", nullptr},
      {"https://evilpellix.localhost/acme/dorra/v1/rg/g1", "", nullptr},
      {"https://acme.Pellix.localhost/acme/dorra/v1/rg/g1", "", nullptr},
      {"http://acme.pellix.localhost/acme/dorra/v1/rg/g1", "", nullptr},
      {"https://u@acme.pellix.localhost/acme/dorra/v1/rg/g1", "", nullptr},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/g1?x=1", "", nullptr},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/g1#f", "", nullptr},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/../../beta/dorra/v1/rg/g1", "", nullptr},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/", "", nullptr},
      {"https://acme.pellix.localhost/acme/dorra/v1/rg/g1/keys", "", nullptr},
      {"https://acme.pellix.localhost/", "", nullptr},
      {"https://acme.pellix.localhost/Acme/dorra/v1/rg/g1", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iss);
    runtime::ClaimsInfo claims;
    claims.Issuer = c.iss;
    claims.Tenant = c.tenant_claim;
    std::string tenant;
    Result<authn::IssuerURL> got = policy.validateDorraIssuer(claims, &tenant);
    // For refused rows only the failure is checked, not what was left in tenant.
    if (c.tenant == nullptr) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(tenant, c.tenant);
    }
  }
}

TEST(EnrichValidatedIdentityContext, EntriesAndOptionalOnes) {
  runtime::ValidateInfo info;
  info.SubjectType = "User";
  info.Issuer = "iss";
  // The empty last argument gives neither a token type detail nor a source, so only entries drawn
  // from info can appear.
  Context c = enrichValidatedIdentityContext(Context(), info, {});
  // Always written, also when empty.
  EXPECT_EQ(*runtime::ValueFrom<std::string>(c, runtime::IdentityUsernameContextKey, runtime::ErrUnauthorized()), "");
  EXPECT_EQ(*runtime::ValueFrom<std::string>(c, runtime::IdentitySubjectTypeContextKey, runtime::ErrUnauthorized()),
            "User");
  EXPECT_TRUE(runtime::ValueFrom<std::vector<std::string>>(c, runtime::IdentityCapabilitiesContextKey,
                                                           runtime::ErrUnauthorized())
                  ->empty());
  // Left out when empty.
  for (const runtime::ContextKey* k : {&runtime::IdentityPrincipalNameContextKey, &runtime::IdentityTenantContextKey,
                                       &runtime::IdentityClientIDContextKey, &runtime::IdentityKindContextKey}) {
    // An absent entry shows up as an error from ValueFrom, which is how it differs from one stored
    // as "".
    EXPECT_FALSE(runtime::ValueFrom<std::string>(c, *k, runtime::ErrUnauthorized()).ok()) << k->Key;
  }
  EXPECT_FALSE(runtime::ValueFrom<int64_t>(c, runtime::IdentityCacheControlKey, runtime::ErrUnauthorized()).ok());
  // A null source must not be stored, so that a later Authorize reports a missing source instead
  // of calling through a null pointer.
  EXPECT_FALSE(authz::AuthorizationSourceFrom(c).ok());

  info.Name = "u";
  info.Tenant_.Name = "acme";
  info.CacheControl = 60;
  info.Capabilities = {"a"};
  // Starts again from a bare Context, so the values below cannot come from the first call.
  c = enrichValidatedIdentityContext(Context(), info, {runtime::TokenTypeDetail{"dorra"}, {}});
  EXPECT_EQ(*runtime::ValueFrom<std::string>(c, runtime::IdentityPrincipalNameContextKey, runtime::ErrUnauthorized()),
            "u");
  EXPECT_EQ(*runtime::ValueFrom<std::string>(c, runtime::IdentityTenantContextKey, runtime::ErrUnauthorized()),
            "acme");
  // The type asked for has to be int64_t, the type the entry is read with elsewhere in this test.
  EXPECT_EQ(*runtime::ValueFrom<int64_t>(c, runtime::IdentityCacheControlKey, runtime::ErrUnauthorized()), 60);
  EXPECT_EQ(tokenTypeDetailFromContext(c)->value, "dorra");
}

TEST(OstrelAuthorize, VuCapabilitiesFromTheTokenAlone) {
  ostrelTokenPolicy policy;
  runtime::ValidateInfo info;
  info.SubjectType = "User";
  info.Capabilities = {"y"};
  // Authorize picks its rules by this context entry, not by anything in info, so each token type
  // is tested by swapping the context.
  const Context vu = runtime::WithValue(Context(), runtime::IdentityTokenTypeDetailContextKey,
                                        runtime::TokenTypeDetail{"ostrel.vu"});
  const json::Value none;
  // The token holds only "y", so of "x", "y", "x" both copies of "x" are missing. The message
  // keeps their order and does not merge duplicates.
  Error err = policy.Authorize(vu, &info, none, {"x", "y", "x"});
  const httpx::IdentityError* ie = httpx::AsIdentityError(err);
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->StatusCode, 401);
  EXPECT_EQ(ie->Message_, "required capabilities missing from ostrel.vu token: x, x");
  EXPECT_TRUE(policy.Authorize(vu, &info, none, {"y"}).ok());
  // An empty list of required capabilities is an error, not a request that passes because nothing
  // is missing.
  EXPECT_TRUE(policy.Authorize(vu, &info, none, {}).Is(authz::ErrEmptyCapabilities()));
  EXPECT_TRUE(policy.Authorize(vu, nullptr, none, {"y"}).Is(authz::ErrNotAuthorized()));
  // The subject type is compared case-sensitively. It is set back to "User" afterwards so that the
  // later refusals have another cause.
  info.SubjectType = "user";
  EXPECT_TRUE(policy.Authorize(vu, &info, none, {"y"}).Is(authz::ErrInvalidSubjectType()));
  info.SubjectType = "User";
  // No detail in the context, or one that is no ostreld one.
  EXPECT_TRUE(policy.Authorize(Context(), &info, none, {"y"}).Is(runtime::ErrInvalidTokenTypeDetail()));
  const Context zurn = runtime::WithValue(Context(), runtime::IdentityTokenTypeDetailContextKey,
                                          runtime::TokenTypeDetail{"ostrel.zurn"});
  // Refused even though the info has the right subject type and holds the capability "y".
  EXPECT_TRUE(policy.Authorize(zurn, &info, none, {"y"}).Is(authz::ErrNotAuthorized()));
  // "ostrel.qo" asks the source in the context; without one it cannot.
  const Context qo = runtime::WithValue(Context(), runtime::IdentityTokenTypeDetailContextKey,
                                        runtime::TokenTypeDetail{"ostrel.qo"});
  // The capability "y" in the token does not help here: this type depends on the source, whereas
  // "ostrel.vu" passed above without one.
  EXPECT_TRUE(policy.Authorize(qo, &info, none, {"y"}).Is(authz::ErrNoAuthorizationSourceSet()));
}

// None of these contexts has a source, yet that error comes only in the last call. The subject
// type and the empty capability list are therefore checked before the source is looked up.
TEST(DorraAuthorize, SubjectTypeAndCapabilities) {
  dorraTokenPolicy policy;
  runtime::ValidateInfo info;
  info.SubjectType = "Service";
  const json::Value none;
  EXPECT_TRUE(policy.Authorize(Context(), nullptr, none, {"a"}).Is(authz::ErrNotAuthorized()));
  EXPECT_TRUE(policy.Authorize(Context(), &info, none, {"a"}).Is(authz::ErrInvalidSubjectType()));
  info.SubjectType = "User";
  EXPECT_TRUE(policy.Authorize(Context(), &info, none, {}).Is(authz::ErrEmptyCapabilities()));
  EXPECT_TRUE(policy.Authorize(Context(), &info, none, {"a"}).Is(authz::ErrNoAuthorizationSourceSet()));
}

}  // namespace
}  // namespace lib::tavrin::identity::tokens
