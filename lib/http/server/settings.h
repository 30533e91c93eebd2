// What an HTTP server is built from: transport, address, TLS files, time-outs of idle
// connections and of the graceful shutdown, and the sizes of the I/O side and
// of the handler side. Limits are the fixed per-connection limits.
// Thread-safe: plain values, copied into the server when it is built.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace lib::http::server {

// Every served connection's limits. Servers always use kLimits; the other
// values exist so tests need not wait for a minute.
struct Limits {
  // From the first byte of a request to the end of reading its header, and
  // of a small body read before its handler starts (pre_read_body); for the
  // first request of a connection from the accept, so the TLS handshake
  // counts too.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
  // From the end of the request header to the end of the answer.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(900);
  // Request line and header fields together.
  size_t max_header_size = 512 * 1024;
  // A request body that declares at most this many bytes is read by the
  // connection (HTTP/2: the stream) before a worker is taken, so a client sending it slowly
  // holds a connection, not a handler thread (the read timeout bounds it).
  size_t pre_read_body = 64 * 1024;
  // On HTTP/1 a longer or chunked body streams to its handler, without the
  // read timeout; it is answered 408 and closed when its next bytes take longer
  // than body_idle_timeout, or when, once body_rate_grace of waiting has
  // passed, it arrives slower than min_body_rate bytes per second on
  // average. Only waiting on the client counts, not a handler that reads
  // slowly.
  std::chrono::nanoseconds body_idle_timeout = std::chrono::seconds(10);
  size_t min_body_rate = 1024;
  std::chrono::nanoseconds body_rate_grace = std::chrono::seconds(10);
};

inline constexpr Limits kLimits{};

// What the listener serves on: TLS over TCP, plain TCP, or a local stream
// socket at socket_path. Only TLS offers HTTP/2 and reads the TLS settings.
enum class Transport { kTls, kTcp, kUnix };

struct Settings {
  Transport transport = Transport::kTls;
  // Address to listen on and port; port 0 picks a free one.
  std::string host = "127.0.0.1";
  int port = 0;
  // The local socket's path (kUnix); the file is removed when the listener
  // closes.
  std::string socket_path;

  // PEM files: the certificate (chain) and its key; with ca_file set, clients
  // must present a certificate issued by one of the file's authorities.
  std::string certificate_file;
  std::string key_file;
  std::string ca_file;
  // The same material as PEM text, used where the matching file is not set.
  std::string certificate_pem;
  std::string key_pem;
  std::string ca_pem;

  // Offer HTTP/2 ("h2") by ALPN before HTTP/1.1.
  bool http2 = false;

  // When above zero, a connection whose TLS handshake takes longer is
  // closed; otherwise the read limit bounds the handshake.
  std::chrono::nanoseconds handshake_timeout = std::chrono::nanoseconds::zero();

  // A kept-alive connection waiting longer than this for its next request is
  // closed; zero or less: only the read limit applies.
  std::chrono::nanoseconds cleanup_timeout = std::chrono::seconds(10);
  // False: every connection closes after its first answer (HTTP/2: after
  // the streams of its first request burst).
  bool keep_alive = true;
  // Most connections served at once, counted from the accept to the close;
  // further clients wait in the listen queue. 0: no limit.
  int listen_limit = 0;

  // How long Shutdown lets active requests finish before cutting them.
  std::chrono::nanoseconds graceful_timeout = std::chrono::seconds(15);

  // Threads of the network event loop (TLS, parsing, writes; handlers run
  // on the workers); 0: a quarter of the cores, at least two. More of them
  // each sleep and wake per event, which costs more than it spreads.
  int io_threads = 0;
  // Threads running handlers, and how many admitted requests may wait for a
  // free one; a request beyond both is answered 503.
  int workers = 32;
  int queue_limit = 256;
};

}  // namespace lib::http::server
