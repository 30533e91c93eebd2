// The signing-key sources of the Dorra and ostreld policies: an issuer's
// keys through its discovery document, and the token-signing keys an
// ostreld daemon serves. Key lists are kept in one process-wide cache.
// Thread-safe: sources are immutable; the cache guards itself.
#pragma once

#include <memory>
#include <string>

#include "lib/tavrin/httpx/http_transport.h"
#include "lib/tavrin/identity/authn/key_retrieval.h"
#include "lib/tavrin/identity/authn/key_source.h"

namespace lib::tavrin::identity::tokens {

// Through issuer's discovery document, whose "issuer" must be issuer.
std::shared_ptr<authn::SigningKeySource> newIssuerKeySource(httpx::HTTPTransport transport, std::string issuer);
// At the daemon's "/services/authorization/tokens-keys".
std::shared_ptr<authn::SigningKeySource> newOstreldKeySource(httpx::HTTPTransport transport);

// The non-null "content" keys of a daemon's {"entry": [...]} answer.
Result<std::vector<jose::Jwk>> decodeOstreldKeys(std::string_view body, std::string_view request_key);

}  // namespace lib::tavrin::identity::tokens
