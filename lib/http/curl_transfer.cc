/*
 * Prepares one libcurl transfer and reads its outcome. SetCurlRequest and CollectCurlResponse set
 * options on the easy handle before it runs; while it runs, libcurl calls onHeader and onBody,
 * which fill the CurlResponse passed as their user pointer. Afterwards CurlResult takes the code
 * from the multi handle and CurlFailureText puts a failure into words. libcurl keeps plain
 * pointers to the request body, the header list and the CurlResponse, so all three must outlive
 * the transfer.
 */
#include "lib/http/curl_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace lib::http {
namespace {

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<CurlResponse*>(user);
  const size_t len = size * n;
  // Tested before appending, so the body never grows past max_body: with 4096, a body of exactly
  // 4096 bytes passes and one more byte fails.
  if (r->response.body.size() + len > r->max_body) {
    r->too_large = true;
    return 0;  // aborts the transfer
  }
  r->response.body.append(data, len);
  return len;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<CurlResponse*>(user);
  const size_t len = size * n;
  std::string_view line = trim(std::string_view(data, len));
  // libcurl hands over one line per call, status lines and the closing blank line included; the
  // blank one has no colon and is skipped.
  if (line.starts_with("HTTP/")) {
    r->response.headers = Headers();  // interim answers and redirects start anew
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    r->response.headers.Add(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // Skipped lines count as consumed too, since any other number makes libcurl abort.
  return len;
}

}  // namespace

CurlHandles::~CurlHandles() {
  if (added) curl_multi_remove_handle(multi, easy);
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
  // Freed last, because the easy handle refers to the list until its cleanup.
  curl_slist_free_all(headers);
}

void CollectCurlResponse(CURL* easy, CurlResponse* r) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, r);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, r);
}

void SetCurlRequest(CURL* easy, const ClientRequest& request, CurlHandles& h) {
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // libcurl does not copy the body. The explicit size lets it contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces only the method word; the transfer still runs as a POST, with length 0 for an empty
    // body.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& [name, value] : request.headers.fields()) {
    h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
  }
  // A name with nothing after the colon tells libcurl to leave out its default field.
  if (!request.headers.Has("Content-Type")) h.headers = curl_slist_append(h.headers, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, h.headers);
}

CURLcode CurlResult(CURLM* multi) {
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE) code = m->data.result;
  }
  return code;
}

std::string CurlFailureText(const CurlResponse& r, std::string_view tls_failure, const char* error_text,
                            CURLcode code) {
  // Comes first because libcurl reports this abort only as a general write error.
  if (r.too_large) return "response body exceeds " + std::to_string(r.max_body) + " bytes";
  if (!tls_failure.empty()) return std::string(tls_failure);
  if (error_text[0] != '\0') return std::string(error_text);
  return std::string(curl_easy_strerror(code));
}

bool IsLoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // A mapped address holds its IPv4 part in bytes 12 to 15, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace lib::http
