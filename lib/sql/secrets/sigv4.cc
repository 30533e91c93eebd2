#include "lib/sql/secrets/sigv4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "lib/errors/error.h"
#include "lib/http/percent_decode.h"
#include "lib/http/percent_encode.h"

namespace lib::sql::secrets::sigv4 {

namespace {

using Bytes = std::string;
using lib::http::DecodeSegment;
using lib::http::PercentEncode;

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

// The query's pairs, each name and value decoded and encoded again in the
// strict form, sorted by name, then value.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params.emplace_back(PercentEncode(DecodeSegment(name)), PercentEncode(DecodeSegment(value)));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The hexadecimal signature of canonical under the key derived for date,
// region and service.
lib::Result<std::string> sign(const Credentials& creds, const std::string& stamp, const std::string& date,
                              std::string_view region, std::string_view service, const std::string& canonical) {
  const std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign;
  to_sign += kAlgorithm;
  to_sign += "\n" + stamp + "\n" + scope + "\n" + HexSha256(canonical);

  lib::Result<Bytes> key = hmacSha256("AWS4" + creds.SecretAccessKey, date);
  for (const std::string_view part : {region, service, std::string_view("aws4_request")}) {
    if (!key.ok()) return key.error();
    key = hmacSha256(*key, part);
  }
  if (!key.ok()) return key.error();
  lib::Result<Bytes> signature = hmacSha256(*key, to_sign);
  if (!signature.ok()) return signature.error();
  return hex(*signature);
}

}  // namespace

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
  for (const auto& [k, v] : req.query) params.emplace_back(PercentEncode(k), PercentEncode(v));
  params.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  params.emplace_back("X-Amz-Credential", PercentEncode(creds.AccessKeyID + "/" + scope));
  params.emplace_back("X-Amz-Date", stamp);
  params.emplace_back("X-Amz-Expires", std::to_string(req.expires.count()));
  params.emplace_back("X-Amz-SignedHeaders", "host");
  if (!creds.SessionToken.empty()) params.emplace_back("X-Amz-Security-Token", PercentEncode(creds.SessionToken));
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

  lib::Result<std::string> signature = sign(creds, stamp, date, req.region, req.service, canonical);
  if (!signature.ok()) return signature.error();

  query += "&X-Amz-Signature=";
  query += *signature;
  return query;
}

lib::Result<HeaderSignature> SignHeaders(const HeaderSignRequest& req, const Credentials& creds) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return lib::errors::New("request signing: no access key id or secret access key");
  }
  if (req.region.empty() || req.service.empty()) {
    return lib::errors::New("request signing: region and service must not be empty");
  }
  // Lower-case names, values trimmed with inner runs of spaces folded;
  // repeated names joined with ",".
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    headers.emplace_back(std::move(lower), canonicalValue(value));
  }
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string stamp;
  bool has_host = false;
  std::string canonical_headers, signed_headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string& name = headers[i].first;
    if (name == "x-amz-date") stamp = headers[i].second;
    if (name == "host") has_host = true;
    if (i > 0 && headers[i - 1].first == name) {
      canonical_headers.back() = ',';
      canonical_headers += headers[i].second;
      canonical_headers.push_back('\n');
      continue;
    }
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
    canonical_headers += name + ":" + headers[i].second + "\n";
  }
  if (!has_host) return lib::errors::New("request signing: no host header");
  if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') {
    return lib::errors::New("request signing: no x-amz-date header of the form 20150830T123600Z");
  }
  const std::string date = stamp.substr(0, 8);

  std::string canonical;
  canonical.reserve(req.path.size() + req.query.size() + canonical_headers.size() + 256);
  canonical += req.method + "\n" + req.path + "\n" + canonicalQuery(req.query) + "\n";
  canonical += canonical_headers + "\n";
  canonical += signed_headers + "\n";
  canonical += req.payload_hash;

  lib::Result<std::string> signature = sign(creds, stamp, date, req.region, req.service, canonical);
  if (!signature.ok()) return signature.error();
  HeaderSignature out;
  out.authorization = std::string(kAlgorithm) + " Credential=" + creds.AccessKeyID + "/" + date + "/" + req.region +
                      "/" + req.service + "/aws4_request, SignedHeaders=" + signed_headers +
                      ", Signature=" + *signature;
  out.signed_headers = std::move(signed_headers);
  out.signature = std::move(*signature);
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point now) { return timestamps(now).first; }

}  // namespace lib::sql::secrets::sigv4
