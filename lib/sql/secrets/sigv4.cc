#include "lib/sql/secrets/sigv4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "lib/errors/error.h"

namespace lib::sql::secrets::sigv4 {

namespace {

using Bytes = std::string;

constexpr char kHex[] = "0123456789abcdef";

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

lib::Result<Bytes> hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  char digest[] = "SHA256";
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len) == nullptr) {
    return lib::errors::New("request signing: HMAC-SHA256 failed");
  }
  return Bytes(reinterpret_cast<const char*>(out), len);
}

// "20150830T123600Z" and "20150830".
std::pair<std::string, std::string> timestamps(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  std::string stamp(buf, n);
  return {stamp, stamp.substr(0, 8)};
}

}  // namespace

std::string UriEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0x0f]);
    }
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::string();
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

lib::Result<std::string> PresignQuery(const PresignRequest& req, const Credentials& creds,
                                      std::chrono::system_clock::time_point now) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return lib::errors::New("request signing: no access key id or secret access key");
  }
  if (req.host.empty() || req.region.empty() || req.service.empty()) {
    return lib::errors::New("request signing: host, region and service must not be empty");
  }
  const auto [stamp, date] = timestamps(now);
  const std::string scope = date + "/" + req.region + "/" + req.service + "/aws4_request";

  std::vector<std::pair<std::string, std::string>> params;
  params.reserve(req.query.size() + 6);
  for (const auto& [k, v] : req.query) params.emplace_back(UriEncode(k), UriEncode(v));
  params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  params.emplace_back("X-Amz-Credential", UriEncode(creds.AccessKeyID + "/" + scope));
  params.emplace_back("X-Amz-Date", stamp);
  params.emplace_back("X-Amz-Expires", std::to_string(req.expires.count()));
  params.emplace_back("X-Amz-SignedHeaders", "host");
  if (!creds.SessionToken.empty()) params.emplace_back("X-Amz-Security-Token", UriEncode(creds.SessionToken));
  // Sorted by encoded name, then value: byte order, as the canonical form asks.
  std::sort(params.begin(), params.end());

  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query.push_back('&');
    query += k;
    query.push_back('=');
    query += v;
  }

  std::string canonical;
  canonical.reserve(query.size() + req.host.size() + 128);
  canonical += req.method + "\n" + req.path + "\n" + query + "\n";
  canonical += "host:" + req.host + "\n\n";
  canonical += "host\n";
  canonical += req.payload_hash;

  std::string to_sign;
  to_sign += kAlgorithm;
  to_sign += "\n" + stamp + "\n" + scope + "\n" + HexSha256(canonical);

  lib::Result<Bytes> key = hmacSha256("AWS4" + creds.SecretAccessKey, date);
  for (const std::string_view part : {std::string_view(req.region), std::string_view(req.service),
                                      std::string_view("aws4_request")}) {
    if (!key.ok()) return key.error();
    key = hmacSha256(*key, part);
  }
  if (!key.ok()) return key.error();
  lib::Result<Bytes> signature = hmacSha256(*key, to_sign);
  if (!signature.ok()) return signature.error();

  query += "&X-Amz-Signature=";
  query += hex(*signature);
  return query;
}

}  // namespace lib::sql::secrets::sigv4
