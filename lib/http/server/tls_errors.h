// The text of OpenSSL's error queue, for messages of failed TLS set-up: the
// listener's own context and the TLS configuration built on it.
// Thread-safe: reads and empties the calling thread's queue only.
#pragma once

#include <string>

namespace lib::http::server {

// Every error queued on this thread, oldest first and "; "-separated ("unknown
// TLS error" when none); the queue is left empty.
std::string OpenSslErrors();

}  // namespace lib::http::server
