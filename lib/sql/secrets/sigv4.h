// Signature Version 4, computed locally: the query form (presigned requests,
// used for the IAM database authentication token) and the header form (an
// Authorization header, used by the cloud service clients).
// Thread-safe: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/result.h"
#include "lib/sql/secrets/credentials.h"

namespace lib::sql::secrets::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct PresignRequest {
  std::string method = "GET";
  // Signed as the only header, "host".
  std::string host;
  // The canonical URI: the path as it is sent, already encoded.
  std::string path = "/";
  // The request's own parameters, unencoded; the signing parameters are added.
  std::vector<std::pair<std::string, std::string>> query;
  std::string region;
  std::string service;
  std::chrono::seconds expires{900};
  // Lower-case hexadecimal SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash;
};

// The signed query string: every parameter, with X-Amz-Algorithm,
// X-Amz-Credential, X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders and (for
// temporary credentials) X-Amz-Security-Token, sorted by name and encoded,
// followed by "&X-Amz-Signature=" and the signature.
lib::Result<std::string> PresignQuery(const PresignRequest& req, const Credentials& creds,
                                      std::chrono::system_clock::time_point now);

struct HeaderSignRequest {
  std::string method = "GET";
  // The canonical URI: the path exactly as it is sent, already encoded.
  std::string path = "/";
  // The query as sent, without "?": encoded name=value pairs joined by "&".
  std::string query;
  // The headers to sign, names in any case; they must hold "host" and
  // "x-amz-date" (and "x-amz-security-token" for temporary credentials) with
  // the values that are sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string region;
  std::string service;
  // Lower-case hexadecimal SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash;
};

struct HeaderSignature {
  // "AWS4-HMAC-SHA256 Credential=<id>/<scope>, SignedHeaders=<names>, Signature=<hex>"
  std::string authorization;
  std::string signed_headers;
  std::string signature;
};

// Signs req at the time of its "x-amz-date" header.
lib::Result<HeaderSignature> SignHeaders(const HeaderSignRequest& req, const Credentials& creds);

// "20150830T123600Z": the x-amz-date form of now.
std::string AmzDate(std::chrono::system_clock::time_point now);

// Lower-case hexadecimal SHA-256.
std::string HexSha256(std::string_view data);

}  // namespace lib::sql::secrets::sigv4
