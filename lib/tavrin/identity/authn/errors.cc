/*
 * Defines the shared error values as accessor functions, each generated by one macro around a
 * function-local static. The first call makes the Error and later calls return a reference to that
 * same object, which is what lets Error::Is compare by identity. Nothing is built at program
 * start, so other static initialisers may call these functions in any order.
 */
#include "lib/tavrin/identity/authn/errors.h"

#include "lib/tavrin/httpx/identity_error.h"

namespace lib::tavrin::identity::authn {
namespace {

Error unauthorized(const char* message) { return httpx::NewIdentityError(401, "Unauthorized", message); }

}  // namespace

// make is pasted in as an expression and runs once, inside the static's initialiser, which the
// language guards against concurrent first calls.
#define AMBRY_AUTHN_ERROR(name, make)   \
  const Error& name() {                 \
    static const Error err = make;      \
    return err;                         \
  }

AMBRY_AUTHN_ERROR(ErrOneHeaderRequired, unauthorized("multiple token headers found; only one allowed"))
AMBRY_AUTHN_ERROR(ErrInvalidX5C, unauthorized("x5c header present but invalid"))
AMBRY_AUTHN_ERROR(ErrKidMissing, unauthorized("kid header missing"))
AMBRY_AUTHN_ERROR(ErrSigningKeySourceMissing, unauthorized("no signing key source configured"))
AMBRY_AUTHN_ERROR(ErrJwkNotFetched, errors::New("Jwk has not been fetched"))
AMBRY_AUTHN_ERROR(ErrJwkFormat, errors::New("Jwk wrong keys format"))
AMBRY_AUTHN_ERROR(ErrJwkSignAlg, errors::New("Unsupported signature algorithm"))
AMBRY_AUTHN_ERROR(ErrBadJwt, errors::New("JWT key ID does not match any JWK"))
AMBRY_AUTHN_ERROR(ErrNoIssuers, errors::New("No issuers to validate JWT"))
AMBRY_AUTHN_ERROR(ErrSubjectMissing, errors::New("Subject is missing in token claims"))
AMBRY_AUTHN_ERROR(ErrTenantMissing, errors::New("Tenant is missing in token claims "))
AMBRY_AUTHN_ERROR(ErrResourceGroupUrlMissing, errors::New("ResourceGroupUrl is missing in token claims "))

#undef AMBRY_AUTHN_ERROR

}  // namespace lib::tavrin::identity::authn
