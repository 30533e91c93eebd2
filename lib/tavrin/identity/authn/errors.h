// The error values of token inspection and local validation, shared by the
// token kinds and policies. The IdentityError ones carry 401 "Unauthorized";
// the others are plain errors whose text is the message. Compare them with
// Error::Is (the very value).
// Thread-safe: immutable values made on first use.
#pragma once

#include "lib/errors/error.h"

namespace lib::tavrin::identity::authn {

const Error& ErrOneHeaderRequired();        // "multiple token headers found; only one allowed"
const Error& ErrInvalidX5C();               // "x5c header present but invalid"
const Error& ErrKidMissing();               // "kid header missing"
const Error& ErrSigningKeySourceMissing();  // "no signing key source configured"
const Error& ErrJwkNotFetched();            // "Jwk has not been fetched"
const Error& ErrJwkFormat();                // "Jwk wrong keys format"
const Error& ErrJwkSignAlg();               // "Unsupported signature algorithm"
const Error& ErrBadJwt();                   // "JWT key ID does not match any JWK"
const Error& ErrNoIssuers();                // "No issuers to validate JWT"
const Error& ErrSubjectMissing();           // "Subject is missing in token claims"
const Error& ErrTenantMissing();            // "Tenant is missing in token claims "
const Error& ErrResourceGroupUrlMissing();  // "ResourceGroupUrl is missing in token claims "

}  // namespace lib::tavrin::identity::authn
