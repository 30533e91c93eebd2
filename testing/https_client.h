// Test support: clients for driving an HTTPS server under test. Curl wraps
// one libcurl easy handle (verification on, the test CA trusted, the client
// certificate presented unless told otherwise) and keeps its connection
// between calls. TlsSocket is a bare OpenSSL connection for what curl cannot
// do: a chosen protocol version, a slow header, not reading the answer.
// Not thread-safe: one client per thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/tls_certs.h"

namespace ambry::testing {

struct CurlRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when method is not GET/HEAD
  // Feeds the body in pieces instead (returns an empty piece at the end).
  std::function<std::string()> body_source;
  // The length body_source will give (sent as Content-Length); -1: unknown,
  // the body goes in chunks.
  long long body_size = -1;
  std::chrono::milliseconds timeout{10000};
  // Receives the body instead of CurlResponse::body; returning false ends the
  // transfer.
  std::function<bool(std::string_view)> on_data;
};

struct CurlResponse {
  int code = 0;           // CURLcode; 0 for success
  std::string error;      // curl's text when code != 0
  long status = 0;
  std::string headers;    // the raw header block
  std::string body;
  long new_connections = 0;  // connections opened by this call
  int http_version = 0;      // 11 or 2: the protocol the answer came by
  // The value of a header (first, case-insensitive), empty when absent.
  std::string Header(std::string_view name) const;
};

class Curl {
 public:
  // Presents the CA's client certificate when client_cert is true.
  Curl(const TlsCerts& certs, int port, bool client_cert = true);
  ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  CurlResponse Do(const CurlRequest& req);
  CurlResponse Get(const std::string& path) {
    CurlRequest r;
    r.path = path;
    return Do(r);
  }

  // Client certificate and key files instead of the CA's.
  void UseClientCert(std::string cert, std::string key);
  // Offers only HTTP/1.1 (by default HTTP/2 is offered first).
  void UseHttp1Only() { http1_only_ = true; }

 private:
  void* handle_;
  const TlsCerts& certs_;
  int port_;
  std::string cert_, key_;
  bool http1_only_ = false;
};

class TlsSocket {
 public:
  struct Options {
    int min_version = 0;  // TLS1_1_VERSION ...; 0: library default
    int max_version = 0;
    bool client_cert = true;
    std::string groups;  // key exchange groups offered ("X25519"); empty: default
    std::string ciphers;  // TLS 1.2 suites offered (OpenSSL names); empty: default
  };
  TlsSocket() = default;
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  // Connects to 127.0.0.1:port and completes the handshake; the error text,
  // empty on success.
  std::string Connect(const TlsCerts& certs, int port, Options options);
  std::string Connect(const TlsCerts& certs, int port) { return Connect(certs, port, Options{}); }
  bool Write(std::string_view data);
  // Reads what arrives within timeout: bytes appended to out; returns false
  // once the server closed the connection (or it failed).
  bool Read(std::string& out, std::chrono::milliseconds timeout);
  // Reads until the connection closes or timeout passes; true when closed.
  bool ReadUntilClosed(std::string& out, std::chrono::milliseconds timeout);
  // The negotiated protocol version ("TLSv1.2") and cipher suite name.
  std::string Version() const;
  std::string Cipher() const;
  // The peer's ALPN choice, empty when none.
  std::string Alpn() const;
  // Makes the receive buffer small, before Connect (bytes).
  void SetReceiveBuffer(int bytes) { rcvbuf_ = bytes; }
  void Close();

 private:
  int fd_ = -1;
  int rcvbuf_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;  // SSL
};

}  // namespace ambry::testing
