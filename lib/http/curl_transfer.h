// The pieces of one libcurl transfer that the transports over libcurl share
// (this folder's round tripper and the identity library's pooled one): the
// handles, the request's method, body and header fields, the response as it
// arrives and the transfer's outcome. Each transport sets its own options.
// Not thread-safe: one set per transfer, on the calling thread.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/http/client.h"

namespace lib::http {

// Owns the handles of one call; the easy handle leaves the multi handle
// before either is freed.
struct CurlHandles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;  // the request's, set on easy
  bool added = false;             // easy is in multi

  CurlHandles() = default;
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  ~CurlHandles();
};

// The response as it arrives; a body longer than max_body aborts the
// transfer and sets too_large.
struct CurlResponse {
  ClientResponse response;
  size_t max_body = 0;
  bool too_large = false;
};

// Has the transfer collect its header fields (those of the last response
// only, after interim ones and redirects) and its body into *r.
void CollectCurlResponse(CURL* easy, CurlResponse* r);

// Sets the request's method and body (a HEAD asks for no body; a GET without
// body sends none; a POST is libcurl's own, so that redirects treat it as
// one) and its header fields, into h.headers. libcurl adds no Content-Type
// of its own to a body sent without one.
void SetCurlRequest(CURL* easy, const ClientRequest& request, CurlHandles& h);

// The result of the transfer once the multi handle runs it no more.
CURLcode CurlResult(CURLM* multi);

// Why a transfer failed, in the words of the first that knows: the body
// limit, the TLS checks (tls_failure), libcurl's error buffer, its code.
std::string CurlFailureText(const CurlResponse& r, std::string_view tls_failure, const char* error_text,
                            CURLcode code);

// Whether a dialled address is a loopback one (127/8, ::1 or a mapped
// 127/8 address).
bool IsLoopbackAddress(const sockaddr* sa);

}  // namespace lib::http
