// Test support: the scriptable HTTPS peer of the identity client tests
// (testing/identity_peer/peer.mjs under Node.js), with a certificate
// authority and a server certificate made for each peer with OpenSSL, valid
// for localhost, *.localhost, 127.0.0.1 and the service names trova, dorra,
// ostreld and auth under localhost, each also with any one label in front. The peer is started by the
// constructor and stopped by its pid in the destructor.
// Thread-safe: Script and Requests may be called from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/client.h"
#include "lib/json/value.h"

namespace ambry::testing {

class IdentityPeer {
 public:
  // A failure to start throws std::runtime_error (failing the test).
  IdentityPeer();
  ~IdentityPeer();
  IdentityPeer(const IdentityPeer&) = delete;
  IdentityPeer& operator=(const IdentityPeer&) = delete;

  int Port() const { return port_; }
  // PEM file of the peer's own certificate authority.
  const std::string& ca_file() const { return ca_file_; }
  // "https://<host>:<port>" followed by path.
  std::string URL(std::string_view path, std::string_view host = "localhost") const;

  // Queues answers for requests to path: each {"status", "headers",
  // "body", "delayMs"}, used once in turn, the last one repeated. Also
  // forgets the requests path received.
  void Script(std::string_view path, const lib::json::Value& answers) const;
  // The requests path received since its script: {"method", "path",
  // "query", "headers" (lower-case names), "body", "httpVersion"}.
  std::vector<lib::json::Value> Requests(std::string_view path) const;

 private:
  lib::http::ClientResponse control(std::string method, std::string target, std::string body) const;

  std::string dir_;
  std::string ca_file_;
  pid_t pid_ = -1;
  int stdin_ = -1;  // the peer's standard input, held open while it runs
  int port_ = 0;
  lib::http::RoundTripperPtr control_;
};

// A peer shared by the tests of one binary, started on first use and
// stopped when the process exits.
IdentityPeer& SharedIdentityPeer();

}  // namespace ambry::testing
