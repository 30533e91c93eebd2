// Owning handles for the OpenSSL objects the JOSE code uses, and the one way
// an OpenSSL failure becomes an Error.
// Thread-safe: the handles are plain owners; OpenSSL's error queue is per thread.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "lib/errors/error.h"

namespace lib::jose::detail {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;

// "what: <OpenSSL's reason>" (or just what when OpenSSL said nothing); the
// thread's OpenSSL error queue is emptied either way.
Error OpenSslError(std::string_view what);

// Empties the thread's OpenSSL error queue after a failure that is handled.
void ClearOpenSslErrors();

}  // namespace lib::jose::detail
