// Test support: a throw-away certificate authority with a server certificate
// (for 127.0.0.1 and localhost) and a client certificate, written as PEM
// files into a fresh temporary directory that is removed at destruction.
// Keys are ECDSA P-256.
// Not thread-safe: make one per test or suite; the files may be read from
// any thread.
#pragma once

#include <string>

namespace ambry::testing {

class TlsCerts {
 public:
  // Makes the CA and both certificates; a failure fails the calling test.
  TlsCerts();
  ~TlsCerts();
  TlsCerts(const TlsCerts&) = delete;
  TlsCerts& operator=(const TlsCerts&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_cert() const { return server_cert_; }
  const std::string& server_key() const { return server_key_; }
  const std::string& client_cert() const { return client_cert_; }
  const std::string& client_key() const { return client_key_; }
  // A second, unrelated CA: its certificates are not trusted by the first.
  const std::string& other_ca_file() const { return other_ca_file_; }
  const std::string& other_client_cert() const { return other_client_cert_; }
  const std::string& other_client_key() const { return other_client_key_; }

 private:
  std::string dir_;
  std::string ca_file_, server_cert_, server_key_, client_cert_, client_key_;
  std::string other_ca_file_, other_client_cert_, other_client_key_;
};

}  // namespace ambry::testing
