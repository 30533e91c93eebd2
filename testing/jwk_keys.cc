/*
 * Generates an RSA and an EC key with OpenSSL and writes their numbers into JSON text. bnParam
 * turns each number into big-endian bytes in base64url, an alphabet that needs no JSON escaping. A
 * failed generation records a test failure and returns, leaving the members not yet filled empty.
 */
#include "testing/jwk_keys.h"

#include "lib/base64/base64.h"
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace ambry::testing {

namespace {

std::string bnParam(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ADD_FAILURE() << "key parameter " << name;
    return "";
  }
  // pad is a minimum width: with 32, a number that fits in 31 bytes gets a leading zero byte. With
  // 0 the number keeps its natural length.
  std::vector<unsigned char> bytes(std::max(BN_num_bytes(bn), pad));
  BN_bn2binpad(bn, bytes.data(), static_cast<int>(bytes.size()));
  BN_clear_free(bn);
  return lib::base64::EncodeBase64Url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

JwkKeys::JwkKeys() {
  // The bit count is a variadic argument that OpenSSL reads as size_t, so the cast is needed.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (rsa == nullptr) {
    ADD_FAILURE() << "RSA key generation";
    return;
  }
  rsa_kid = "test-key-1";
  rsa_jwk = R"({"kty":"RSA","kid":")" + rsa_kid + R"(","n":")" + bnParam(rsa, OSSL_PKEY_PARAM_RSA_N) +
            R"(","e":")" + bnParam(rsa, OSSL_PKEY_PARAM_RSA_E) + R"(","d":")" +
            bnParam(rsa, OSSL_PKEY_PARAM_RSA_D) + R"(","p":")" + bnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1) +
            R"(","q":")" + bnParam(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2) + R"(","dp":")" +
            bnParam(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT1) + R"(","dq":")" +
            bnParam(rsa, OSSL_PKEY_PARAM_RSA_EXPONENT2) + R"(","qi":")" +
            bnParam(rsa, OSSL_PKEY_PARAM_RSA_COEFFICIENT1) + R"("})";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, rsa);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  rsa_public_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(rsa);

  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (ec == nullptr) {
    ADD_FAILURE() << "EC key generation";
    return;
  }
  // JWK wants P-256 values at their full 32 bytes, hence the padding.
  ec_jwk = R"({"kty":"EC","crv":"P-256","x":")" + bnParam(ec, OSSL_PKEY_PARAM_EC_PUB_X, 32) + R"(","y":")" +
           bnParam(ec, OSSL_PKEY_PARAM_EC_PUB_Y, 32) + R"(","d":")" + bnParam(ec, OSSL_PKEY_PARAM_PRIV_KEY, 32) +
           R"("})";
  EVP_PKEY_free(ec);
}

}  // namespace ambry::testing
