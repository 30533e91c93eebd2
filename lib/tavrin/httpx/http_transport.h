// HTTPTransport: a plain (non-retrying) client bound to one scheme, host
// and port, for the ostreld server, signing-key downloads and the URL
// builders of the clients. Without a client of its own it sends once
// through the shared identity client (traced, per-attempt time-out).
// Requests carry "Accept: application/json" and the context's request id,
// but no token or user agent unless the caller adds them.
// Thread-safe: copies are independent; sending may run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/http/client.h"
#include "lib/tavrin/httpx/params.h"
#include "lib/tavrin/httpx/verbs.h"

namespace lib::tavrin::httpx {

class HTTPTransport {
 public:
  HTTPTransport() = default;
  HTTPTransport(std::string scheme, std::string host, std::string port, lib::http::RoundTripperPtr client = nullptr);

  // Its own client, or null.
  lib::http::RoundTripperPtr HTTPClient() const { return client_; }

  // scheme://host[:port]/path: the path format always formatted (a "%s"
  // without an argument fails) and escaped where it must be.
  Result<std::string> BuildURL(std::string_view path_format, const std::vector<std::string>& args = {}) const;
  Result<lib::http::ClientRequest> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                                              std::optional<std::string> body, const Params* params) const;
  // Logs "Sending request" and, on a response, "Request complete" (URLs
  // without user, query or fragment).
  Response Send(lib::http::ClientRequest request) const;
  // GET: the whole body of a 200; an IdentityError for another status.
  Result<std::string> Get(const Context& ctx, std::string_view url, const Params* params) const;

 private:
  std::string host_, port_, scheme_;
  lib::http::RoundTripperPtr client_;
};

HTTPTransport NewHTTPTransport(std::string scheme, std::string host, std::string port,
                               lib::http::RoundTripperPtr client = nullptr);

// A body-less request with "Authorization: <scheme> <token>" ("Bearer"
// when scheme is empty); a 200 is decoded by out when given, another
// status is an IdentityError.
Error AuthorizedJSONRequestWithScheme(const Context& ctx, const HTTPTransport& transport, std::string_view token,
                                      std::string_view scheme, std::string_view method, std::string_view url,
                                      const Params* params, const Decoder& out);

}  // namespace lib::tavrin::httpx
