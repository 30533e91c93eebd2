// Keys for the token tests, made once per test binary (RSA generation is
// slow), a JWK text of a key's public numbers that skips our own rules, and
// self-signed certificates.
// Test-only; not thread-safe while the first call of each kind runs.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "lib/base64/base64.h"
#include "lib/jose/jwk.h"

namespace lib::jose::testkeys {

// "RSA-2048", "RSA-1024", "RSA-3072", "P-256", "P-384", "P-521", "Ed25519",
// "Ed448"; a suffix ("P-256/2") names another key of the same kind.
inline std::shared_ptr<EVP_PKEY> Raw(const std::string& name) {
  static std::map<std::string, std::shared_ptr<EVP_PKEY>> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string kind = name.substr(0, name.find('/'));
  EVP_PKEY* k = nullptr;
  if (kind.starts_with("RSA-")) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(std::stoul(kind.substr(4))));
  } else if (kind.starts_with("P-")) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  } else if (kind == "Ed25519") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (kind == "Ed448") {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
  }
  if (k == nullptr) throw std::runtime_error("cannot make test key " + kind);
  auto key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  made.emplace(name, key);
  return key;
}

// A private Jwk of the kind, with optional members.
inline Jwk Private(const std::string& name, const KeyMembers& members = {}) {
  Result<Jwk> k = JwkFromKey(Raw(name), members);
  if (!k.ok()) throw std::runtime_error(k.error().Message());
  return std::move(*k);
}

inline std::string BnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) <= 0) throw std::runtime_error(std::string("no parameter ") + name);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// {"kty":"RSA","n":..,"e":..} straight from OpenSSL's numbers.
inline std::string RsaPublicJSON(EVP_PKEY* k) {
  return R"({"kty":"RSA","n":")" + base64::EncodeBase64Url(BnParam(k, OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" +
         base64::EncodeBase64Url(BnParam(k, OSSL_PKEY_PARAM_RSA_E)) + R"("})";
}

// A self-signed DER certificate for key (which signs it).
inline std::string Certificate(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("leaf"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  const bool hashes_itself = EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448");
  if (X509_sign(cert, key, hashes_itself ? nullptr : EVP_sha256()) <= 0) {
    X509_free(cert);
    throw std::runtime_error("cannot sign test certificate");
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace lib::jose::testkeys
