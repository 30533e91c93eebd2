// HTTP/1.1 over an established TLS stream: keep-alive requests one after
// another, bodies read ahead of the handler into a bounded buffer, answers
// written in parts with Content-Length or chunked framing.
// Thread-safe: see Connection; all state lives on the stream's strand.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/http/server/detail/asio.h"
#include "lib/http/server/detail/served_stream.h"
#include "lib/http/server/detail/connection.h"

namespace lib::http::server::detail {

// read_deadline bounds the first request (it started with the accept).
std::shared_ptr<Connection> NewHttp1Connection(ConnectionHost& host, std::unique_ptr<ServedStream> stream,
                                               std::chrono::steady_clock::time_point read_deadline,
                                               std::string remote_addr);

}  // namespace lib::http::server::detail
