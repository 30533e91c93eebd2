// The tenant rules the Dorra and ostreld policies share: which tenant a
// token may act for on a request URL, the mismatch error the middleware
// answers 422, and the small text helpers of the policies.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::tavrin::identity::tokens {

// 403 "Forbidden" IdentityError "token tenant %q does not match requested
// tenant %q" with the details tokenTenant, requestURLTenant and
// requestedTenant.
Error tenantMismatchError(std::string_view token_tenant, std::string_view url_tenant);

// Both trimmed. The URL tenant must name the token's tenant; "system" and
// "servicesNS" only for the token tenant "system"; a missing URL tenant
// is a mismatch.
Error validateRequestURLTenant(std::string_view token_tenant, std::string_view url_tenant);

// The JOSE library's text for an issuer outside the expected hosts.
const Error& errInvalidIssuer();
// 401: a tenant claim that is no tenant name.
const Error& errInvalidTenantClaim();

bool blank(std::string_view s);
std::string trim(std::string_view s);
// "host[:port]" split; port empty when none.
void splitHostPort(std::string_view authority, std::string* host, std::string* port);

}  // namespace lib::tavrin::identity::tokens
