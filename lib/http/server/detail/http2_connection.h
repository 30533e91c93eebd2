// HTTP/2 over an established TLS stream (ALPN "h2"), on libnghttp2: up to
// kMaxStreams requests at once, each handed to the worker pool like an
// HTTP/1.1 request; bodies under flow control, answers as DATA frames.
// Thread-safe: see Connection; all state lives on the stream's strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/http/server/detail/asio.h"
#include "lib/http/server/detail/served_stream.h"
#include "lib/http/server/detail/connection.h"

namespace lib::http::server::detail {

inline constexpr uint32_t kMaxStreams = 100;
inline constexpr int32_t kInitialWindow = 64 * 1024;
// How far a request body is read ahead of the handler (its stream window).
inline constexpr int32_t kBodyBuffer = 256 * 1024;

// read_deadline bounds the connection preface (it started with the accept).
std::shared_ptr<Connection> NewHttp2Connection(ConnectionHost& host, std::unique_ptr<ServedStream> stream,
                                               std::chrono::steady_clock::time_point read_deadline,
                                               std::string remote_addr);

}  // namespace lib::http::server::detail
