#include "lib/jose/jws.h"

#include <algorithm>

#include "lib/base64/base64.h"
#include "lib/jose/detail/unique_object.h"
#include "lib/jose/signature.h"

namespace lib::jose {
namespace {

Error jwsError(std::string text) { return errors::New("jws: " + std::move(text)); }

}  // namespace

Result<Jws> Jws::ParseCompact(std::string_view token, std::span<const Algorithm> allowed) {
  if (token.size() > kMaxCompactSize) return jwsError("token longer than " + std::to_string(kMaxCompactSize) + " bytes");
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return jwsError("token must have three parts");
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return jwsError("token must have three parts");
  }
  if (first == 0) return jwsError("empty header");

  Result<std::string> header_text = base64::DecodeBase64Url(token.substr(0, first));
  if (!header_text.ok()) return errors::Wrap(header_text.error(), "jws: header");
  Result<std::string> payload = base64::DecodeBase64Url(token.substr(first + 1, second - first - 1));
  if (!payload.ok()) return errors::Wrap(payload.error(), "jws: payload");
  Result<std::string> signature = base64::DecodeBase64Url(token.substr(second + 1));
  if (!signature.ok()) return errors::Wrap(signature.error(), "jws: signature");

  Result<json::Value> header = detail::ParseUniqueObject(*header_text, "jws: header");
  if (!header.ok()) return header.error();

  const json::Value* alg = header->Find("alg");
  if (alg == nullptr) return jwsError("header without \"alg\"");
  if (!alg->is_string()) return jwsError("\"alg\" is not a string");
  const std::optional<Algorithm> parsed = AlgorithmFromName(alg->as_string());
  if (!parsed || std::find(allowed.begin(), allowed.end(), *parsed) == allowed.end()) {
    return jwsError("algorithm \"" + std::string(alg->as_string()) + "\" is not accepted");
  }
  if (header->Find("crit") != nullptr) return jwsError("critical header extensions are not supported");

  Jws jws;
  if (const json::Value* kid = header->Find("kid")) {
    if (!kid->is_string()) return jwsError("\"kid\" is not a string");
    jws.kid_ = std::string(kid->as_string());
  }
  if (const json::Value* x5c = header->Find("x5c")) {
    if (!x5c->is_array()) return jwsError("\"x5c\" is not an array");
    for (const json::Value& cert : x5c->as_array()) {
      if (!cert.is_string()) return jwsError("\"x5c\" holds a non-string");
      jws.x5c_.emplace_back(cert.as_string());
    }
  }
  jws.token_ = std::string(token);
  jws.signing_input_size_ = second;
  jws.alg_ = *parsed;
  jws.header_ = std::move(*header);
  jws.payload_ = std::move(*payload);
  jws.signature_ = std::move(*signature);
  return jws;
}

Error Jws::Verify(const Jwk& key) const { return VerifySignature(alg_, key, signing_input(), signature_); }

Result<std::string> SignCompact(Algorithm alg, const Jwk& key, const json::Value& extra_header,
                                std::string_view payload) {
  if (!extra_header.is_null() && !extra_header.is_object()) return jwsError("extra header is not an object");
  if (Error err = CheckKeyFits(key, alg, KeyOperation::kSign)) return err;
  json::Object header;
  header.push_back({"alg", std::string(AlgorithmName(alg))});
  if (extra_header.is_object()) {
    for (const auto& [name, value] : extra_header.as_object()) {
      if (name != "alg") header.push_back({name, value});
    }
  }
  std::string out;
  base64::AppendBase64Url(out, json::Serialize(json::Value(std::move(header))));
  out.push_back('.');
  base64::AppendBase64Url(out, payload);
  Result<std::string> signature = Sign(alg, key, out);
  if (!signature.ok()) return signature.error();
  out.push_back('.');
  base64::AppendBase64Url(out, *signature);
  return out;
}

}  // namespace lib::jose
