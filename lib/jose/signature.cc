/*
 * Signs and verifies byte strings through OpenSSL's one-shot EVP calls. Sign and VerifySignature
 * both run CheckKeyFits first, and the later steps rely on it when they choose padding and the
 * width of R and S. OpenSSL reads and writes ECDSA signatures as DER while JWS uses R||S, so
 * rawToDer runs before verification and derToRaw after signing. A signature that does not match
 * gives ErrBadSignature(); an unfit key or a failed setup gives a different error, so callers can
 * tell the two apart.
 */
#include "lib/jose/signature.h"

#include <openssl/rsa.h>

#include <algorithm>

#include "lib/jose/detail/openssl.h"

namespace lib::jose {

using detail::BnPtr;
using detail::EcdsaSigPtr;
using detail::MdCtxPtr;
using detail::OpenSslError;

namespace {

Curve curveOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::kES256:
      return Curve::kP256;
    case Algorithm::kES384:
      return Curve::kP384;
    case Algorithm::kES512:
      return Curve::kP521;
    default:
      return Curve::kNone;
  }
}

// Bytes of one of R and S for the curve.
size_t ecHalf(Curve crv) {
  switch (crv) {
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      // 521 bits fill 65 bytes and one bit more, so each number takes 66 and an ES512 signature
      // 132. The 512 in the algorithm's name is the digest size.
      return 66;
    default:
      return 0;
  }
}

Error keyError(std::string text) { return errors::New("key does not fit: " + std::move(text)); }

// Digest, padding and salt for the context pctx of a started operation.
Error setPadding(Algorithm alg, EVP_PKEY_CTX* pctx) {
  // PKCS #1 v1.5 is already EVP's default for RSA keys, and ECDSA and EdDSA have no padding, so
  // PSS alone needs settings.
  if (FamilyOf(alg) != AlgorithmFamily::kRsaPss) return {};
  // The padding mode goes first because OpenSSL accepts the salt and MGF1 settings only in PSS
  // mode. When verifying, the salt length is a demand: PS256 takes a 32-byte salt and no other.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, DigestOf(alg)) <= 0) {
    return OpenSslError("cannot set RSA-PSS parameters");
  }
  return {};
}

// R||S of exactly twice half bytes to DER; empty when the length is wrong.
std::string rawToDer(std::string_view raw, size_t half) {
  if (raw.size() != 2 * half) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BnPtr r(BN_bin2bn(p, static_cast<int>(half), nullptr));
  BnPtr s(BN_bin2bn(p + half, static_cast<int>(half), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // On success sig takes over both numbers. On failure r and s still own them, so they are
  // released only after this call; otherwise they would be freed twice.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return {};
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // With a null der, OpenSSL allocates the buffer, which is why it goes back through OPENSSL_free.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<std::string> derToRaw(std::string_view der, size_t half) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return OpenSslError("cannot read ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * half, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Pads with zeros on the left to the full width. On P-256 an R of 31 bytes is written as one
  // zero byte and the 31; unpadded, S would start at the wrong offset. A number too wide for half
  // gives a negative result.
  if (BN_bn2binpad(r, o, static_cast<int>(half)) < 0 || BN_bn2binpad(s, o + half, static_cast<int>(half)) < 0) {
    return OpenSslError("cannot write ECDSA signature");
  }
  return out;
}

}  // namespace

Error ErrBadSignature() {
  // Built once on first use, which C++ makes thread-safe; callers get a copy to compare through
  // Is().
  static const Error err = errors::New("signature does not verify");
  return err;
}

Error CheckKeyFits(const Jwk& key, Algorithm alg, KeyOperation op) {
  switch (FamilyOf(alg)) {
    case AlgorithmFamily::kHmac:
      return keyError(std::string(AlgorithmName(alg)) + " needs a shared secret, and key set keys are public");
    case AlgorithmFamily::kRsaPkcs1:
    case AlgorithmFamily::kRsaPss:
      if (key.kty() != KeyType::kRsa) return keyError(std::string(AlgorithmName(alg)) + " needs an RSA key");
      break;
    case AlgorithmFamily::kEcdsa:
      // The curve is part of the algorithm, so ES256 refuses a P-384 key although both are EC.
      if (key.kty() != KeyType::kEc || key.crv() != curveOf(alg)) {
        return keyError(std::string(AlgorithmName(alg)) + " needs an EC key on " + std::string(CurveName(curveOf(alg))));
      }
      break;
    case AlgorithmFamily::kEdDSA:
      if (key.kty() != KeyType::kOkp) return keyError("EdDSA needs an OKP key");
      break;
  }
  // Keeps an RSA key marked RS256 from serving PS256, which the type check above lets through.
  if (!key.alg().empty() && key.alg() != AlgorithmName(alg)) {
    return keyError("the key is for " + key.alg() + ", not " + std::string(AlgorithmName(alg)));
  }
  if (!key.use().empty() && key.use() != "sig") return keyError("the key's use is \"" + key.use() + "\"");
  const std::string_view wanted = op == KeyOperation::kSign ? "sign" : "verify";
  // A list that is present but empty allows nothing, while an absent one sets no limit, hence the
  // separate has_key_ops().
  if (key.has_key_ops() && std::find(key.key_ops().begin(), key.key_ops().end(), wanted) == key.key_ops().end()) {
    return keyError("the key's operations leave out \"" + std::string(wanted) + "\"");
  }
  if (op == KeyOperation::kSign && !key.has_private()) return keyError("signing needs a private key");
  return {};
}

Error VerifySignature(Algorithm alg, const Jwk& key, std::string_view input, std::string_view signature) {
  if (Error err = CheckKeyFits(key, alg, KeyOperation::kVerify)) return err;
  std::string der;
  if (FamilyOf(alg) == AlgorithmFamily::kEcdsa) {
    // Only the fixed-length form: a DER signature (or one of another
    // length) is refused before OpenSSL sees it.
    der = rawToDer(signature, ecHalf(key.crv()));
    if (der.empty()) {
      detail::ClearOpenSslErrors();
      return ErrBadSignature();
    }
    // The view now points into der, which is why der is declared outside this block: it has to
    // live until EVP_DigestVerify returns.
    signature = der;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and must not be freed separately.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, DigestOf(alg), nullptr, key.pkey()) <= 0) {
    return OpenSslError("cannot start verification");
  }
  if (Error err = setPadding(alg, pctx)) return err;
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // Zero means a mismatch and a negative value an error such as an unreadable signature; both are
  // reported as a bad signature. The error queue is cleared so that nothing stale shows up in a
  // later OpenSSL call on this thread.
  if (rc == 1) return {};
  detail::ClearOpenSslErrors();
  return ErrBadSignature();
}

Result<std::string> Sign(Algorithm alg, const Jwk& key, std::string_view input) {
  if (Error err = CheckKeyFits(key, alg, KeyOperation::kSign)) return err;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, DigestOf(alg), nullptr, key.pkey()) <= 0) {
    return OpenSslError("cannot start signing");
  }
  if (Error err = setPadding(alg, pctx)) return err;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  // A null output asks for the size, which for ECDSA is an upper bound because DER lengths vary;
  // the resize below cuts to what was written.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()) <= 0) return OpenSslError("cannot sign");
  std::string out(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, input.size()) <= 0) {
    return OpenSslError("cannot sign");
  }
  out.resize(len);
  if (FamilyOf(alg) == AlgorithmFamily::kEcdsa) return derToRaw(out, ecHalf(key.crv()));
  return out;
}

}  // namespace lib::jose
