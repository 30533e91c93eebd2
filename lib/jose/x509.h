// The public key of an X.509 certificate, for "x5c" leaf checks. The chain
// is not evaluated: a certificate here is a carrier of a key, never a trust
// anchor. Turn the key into a Jwk with JwkFromKey, which applies the key rules.
// Thread-safe: pure function.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/evp.h>

#include "lib/errors/result.h"

namespace lib::jose {

// The subject public key of one DER certificate (nothing may follow it).
Result<std::shared_ptr<EVP_PKEY>> CertificatePublicKey(std::string_view der);

}  // namespace lib::jose
