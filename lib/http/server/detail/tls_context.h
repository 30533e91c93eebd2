// The TLS settings of the HTTPS listener, built from the server settings.
// Thread-safe: the context is built once and only read while serving.
#pragma once

#include <memory>

#include "lib/errors/result.h"
#include "lib/http/server/detail/asio.h"
#include "lib/http/server/settings.h"

namespace lib::http::server::detail {

// The TLS 1.2 suites offered, in order of preference.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Server preference, TLS 1.2 or later, P-256 only, ALPN "h2" (when the
// settings enable HTTP/2) then "http/1.1", the key pair of the settings and,
// with a CA file, required client certificates.
Result<std::unique_ptr<asio::ssl::context>> MakeTlsContext(const Settings& settings);

}  // namespace lib::http::server::detail
