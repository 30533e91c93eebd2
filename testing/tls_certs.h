// Test support: a throw-away certificate authority with a server certificate
// (for 127.0.0.1 and localhost) and a client certificate, written as PEM
// files into a fresh temporary directory that is removed at destruction;
// or a view of such files made elsewhere. Keys are ECDSA P-256.
// Not thread-safe: make one per test or suite; the files may be read from
// any thread.
#pragma once

#include <string>
#include <vector>

#include "lib/errors/error.h"

namespace ambry::testing {

class TlsCerts {
 public:
  // Paths of certificate files that already exist; empty where there is none.
  struct Files {
    std::string ca_file;
    std::string server_cert, server_key;
    std::string client_cert, client_key;
  };

  // Makes the CA and both certificates; a failure fails the calling test.
  TlsCerts();
  // Uses the given files; nothing is made or removed (dir() is empty).
  explicit TlsCerts(Files existing);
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

// One certificate that WriteCertificateAuthority signs: its files are
// <stem>.pem and <stem>.key.
struct LeafCertificate {
  std::string stem;
  std::string common_name;
  bool client = false;  // clientAuth; otherwise serverAuth for 127.0.0.1 and localhost
};

// Makes a certificate authority and the leaves it signs, valid for 7 days,
// as PEM files in the existing folder dir: the authority's certificate in
// <ca_stem>.pem, each leaf in its own pair. Keys are written 0600; the
// authority's key is not kept. For programs that are not tests.
lib::Error WriteCertificateAuthority(const std::string& dir, const std::string& ca_stem, const std::string& ca_name,
                                     const std::vector<LeafCertificate>& leaves);

}  // namespace ambry::testing
