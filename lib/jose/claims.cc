/*
 * Decodes a token payload into a claims object and checks it against expected values. Validation
 * goes from form to content: date types first, then issuer, subject, id and audience, and last the
 * dates against the clock. The first failure is returned, and an empty Error means success.
 */
#include "lib/jose/claims.h"

#include <cmath>

#include "lib/jose/detail/unique_object.h"

namespace lib::jose {
namespace {

Error claimError(std::string text) { return errors::New("claims: " + std::move(text)); }

// A date claim in seconds; nullopt when absent.
Result<std::optional<double>> dateClaim(const json::Value& claims, std::string_view name) {
  const json::Value* v = claims.Find(name);
  // Absence is no error here; the caller decides whether the claim is required. A JSON null is
  // present, and so is refused as not numeric.
  if (v == nullptr) return std::optional<double>();
  std::optional<double> d = v->is_number() ? v->AsDouble() : std::nullopt;
  // Infinity must not get through, since an infinite "exp" would never expire.
  if (!d || !std::isfinite(*d)) return claimError("\"" + std::string(name) + "\" is not a numeric date");
  return std::optional<double>(*d);
}

Error equalText(const json::Value& claims, std::string_view name, const std::optional<std::string>& want) {
  if (!want) return {};
  const json::Value* v = claims.Find(name);
  if (v == nullptr) return claimError("\"" + std::string(name) + "\" missing");
  // The type is tested first, because as_string() is meant for strings only.
  if (!v->is_string() || v->as_string() != *want) return claimError("\"" + std::string(name) + "\" does not match");
  return {};
}

Error checkAudience(const json::Value& claims, const std::vector<std::string>& want) {
  if (want.empty()) return {};
  const json::Value* aud = claims.Find("aud");
  if (aud == nullptr) return claimError("\"aud\" missing");
  auto wanted = [&want](std::string_view a) {
    for (const auto& w : want) {
      if (w == a) return true;
    }
    return false;
  };
  if (aud->is_string()) {
    if (wanted(aud->as_string())) return {};
  } else if (aud->is_array()) {
    // The whole list is checked before matching, so ["ostrel",1] is refused even when "ostrel" is
    // wanted.
    for (const json::Value& a : aud->as_array()) {
      if (!a.is_string()) return claimError("\"aud\" holds a non-string");
    }
    for (const json::Value& a : aud->as_array()) {
      if (wanted(a.as_string())) return {};
    }
  } else {
    return claimError("\"aud\" is neither a string nor a list of strings");
  }
  return claimError("\"aud\" does not name an expected audience");
}

}  // namespace

Result<json::Value> DecodeClaims(std::string_view payload) { return detail::ParseUniqueObject(payload, "claims"); }

Error ValidateClaims(const json::Value& claims, const Expected& want, std::chrono::seconds leeway) {
  if (!claims.is_object()) return claimError("not an object");
  // Dates are read even when no time is expected, so a malformed one fails regardless.
  Result<std::optional<double>> exp = dateClaim(claims, "exp");
  if (!exp.ok()) return exp.error();
  Result<std::optional<double>> nbf = dateClaim(claims, "nbf");
  if (!nbf.ok()) return nbf.error();
  Result<std::optional<double>> iat = dateClaim(claims, "iat");
  if (!iat.ok()) return iat.error();

  if (Error err = equalText(claims, "iss", want.issuer)) return err;
  if (Error err = equalText(claims, "sub", want.subject)) return err;
  if (Error err = equalText(claims, "jti", want.id)) return err;
  if (Error err = checkAudience(claims, want.audiences)) return err;

  if (want.time) {
    // Kept as a double so that fractions of a second count.
    const double now = std::chrono::duration<double>(want.time->time_since_epoch()).count();
    const double slack = static_cast<double>(leeway.count());
    if (!*exp) return claimError("\"exp\" missing");
    // The limit itself passes: at 1,800,000,000 with 60 s leeway, an "exp" of 1,799,999,940 is
    // accepted and 1,799,999,939.5 is expired.
    if (**exp < now - slack) return claimError("token is expired");
    if (*nbf && **nbf > now + slack) return claimError("token is not valid yet");
    if (*iat && **iat > now + slack) return claimError("token was issued in the future");
  }
  return {};
}

}  // namespace lib::jose
