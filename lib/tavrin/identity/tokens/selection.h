// The choice of the token policy that validates a token: by its type, and
// for "at+jwt" and "Ostrel.interactive" by its detail.
// Thread-safe: pure functions; each call builds a new policy value.
#pragma once

#include "lib/tavrin/identity/tokens/token_kind.h"

namespace lib::tavrin::identity::tokens {

// "pellix" (holding options' local validator), "dorra", or the ostreld
// policy for "ostrel.vu", "ostrel.qo" and "ostrel.zurn"; else
// ErrInvalidTokenTypeDetail.
Result<TokenPolicyPtr> TokenPolicyFor(const runtime::TokenTypeDetail& detail, const ValidationOptions& options = {});

// "JWT" gives the Pellix policy with options' local validator; the other
// types go by their detail, the local validator not passed on.
Result<TokenPolicyPtr> PolicyForToken(std::string_view token, const ValidationOptions& options = {});

}  // namespace lib::tavrin::identity::tokens
