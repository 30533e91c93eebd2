// Test support: TLS material made at test time. A throw-away certificate
// authority, a server certificate for 127.0.0.1 and "localhost", and a
// client certificate, all signed by it, written as PEM files into a private
// temporary directory that is removed with the object.
// Thread-safe: immutable once made.
#pragma once

#include <string>

namespace ambry::testing {

class TestCA {
 public:
  // Makes the keys and certificates; throws std::runtime_error when OpenSSL
  // fails (a broken test environment).
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // PEM file paths.
  const std::string& CAFile() const { return ca_file_; }
  const std::string& ServerCertFile() const { return server_cert_file_; }
  const std::string& ServerKeyFile() const { return server_key_file_; }
  const std::string& ClientCertFile() const { return client_cert_file_; }
  const std::string& ClientKeyFile() const { return client_key_file_; }
  // A second authority's certificate that signed nothing here: a pool that
  // trusts only it must refuse the server.
  const std::string& OtherCAFile() const { return other_ca_file_; }

 private:
  std::string dir_;
  std::string ca_file_, server_cert_file_, server_key_file_, client_cert_file_, client_key_file_, other_ca_file_;
};

}  // namespace ambry::testing
