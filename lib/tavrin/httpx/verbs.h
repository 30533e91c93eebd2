// The identity library's HTTP verbs and JSON helpers. Each request carries
// "Authorization: Bearer <token>" (when the token is not empty), "Accept:
// application/json", the library's "User-Agent" and the context's request
// id as "X-Request-Id"; it is logged as "Request" (bodies sanitised), sent
// through the retrying client under one span named after the context's
// client operation, logged as "Tavrin request completed" and
// timed in tavrin_v11_client_request_duration_seconds under the context's
// client operation name.
// The verbs take the URL before the token, the JSON helpers the token
// before the URL. Every call goes through `via`, or the shared client when
// it is null.
// Thread-safe: all functions may be called concurrently.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/http/client.h"
#include "lib/json/value.h"
#include "lib/tavrin/httpx/client.h"
#include "lib/tavrin/httpx/params.h"

namespace lib::tavrin::httpx {

// "trova/client-" and the version without one leading "v".
std::string UserAgentFor(std::string_view version);
// The user agent of this build.
const std::string& defaultUserAgent();

using Response = Result<lib::http::ClientResponse>;

// Whether the "Request" log entry shows the body (sanitised) or leaves it out.
enum class BodyLog { kSanitized, kNone };

// GET; the query becomes the encoded params, replacing the URL's own (no
// params: no query).
Response Get(const Context& ctx, std::string_view url, std::string_view token, const Params* params,
             Client* via = nullptr);
// POST of the JSON body; the query becomes the encoded params when given.
Response Post(const Context& ctx, std::string_view url, std::string_view token, const lib::json::Value& body,
              const Params* params, Client* via = nullptr, BodyLog body_log = BodyLog::kSanitized);
Response Put(const Context& ctx, std::string_view url, std::string_view token, const lib::json::Value& body,
             Client* via = nullptr, BodyLog body_log = BodyLog::kSanitized);
Response Patch(const Context& ctx, std::string_view url, std::string_view token, const lib::json::Value& body,
               Client* via = nullptr, BodyLog body_log = BodyLog::kSanitized);
Response Delete(const Context& ctx, std::string_view url, std::string_view token, Client* via = nullptr);
// POST of the form-encoded data; not logged (forms carry credentials).
Response FormPost(const Context& ctx, std::string_view url, std::string_view token, const Params& data,
                  Client* via = nullptr);

// Reads a 2xx answer's body; empty: the body is not read.
using Decoder = std::function<Error(std::string_view body)>;
// A decoder that parses one JSON value into out (an empty body fails).
Decoder Into(lib::json::Value& out);

// Each returns the send failure unchanged, an IdentityError from a response
// outside the accepted statuses, or the decoder's failure. A 204 is never
// decoded.
Error GetJSON(const Context& ctx, std::string_view token, std::string_view url, const Params* params,
              const Decoder& out, Client* via = nullptr);
Error PostJSON(const Context& ctx, std::string_view token, std::string_view url, const lib::json::Value& body,
               const Decoder& out, const Params* params, int status, Client* via = nullptr,
               BodyLog body_log = BodyLog::kSanitized);
// Accepted: codes, or 200 and 204 when empty.
Error PutJSON(const Context& ctx, std::string_view token, std::string_view url, const lib::json::Value& body,
              const Decoder& out, std::vector<int> codes = {}, Client* via = nullptr,
              BodyLog body_log = BodyLog::kSanitized);
// Accepted: codes, or 200..299 when empty.
Error PatchJSON(const Context& ctx, std::string_view token, std::string_view url, const lib::json::Value& body,
                std::vector<int> codes = {}, Client* via = nullptr, BodyLog body_log = BodyLog::kSanitized);
Error DeleteExpect(const Context& ctx, std::string_view token, std::string_view url, std::vector<int> codes = {},
                   Client* via = nullptr);
Error FormPostJSON(const Context& ctx, std::string_view token, std::string_view url, const Params& data,
                   const Decoder& out, int status, Client* via = nullptr);

// Sends request through the client's retries with the span, log entry and
// duration metric of the context's client operation.
Response doAndObserveRequest(Client& client, lib::http::ClientRequest request);

}  // namespace lib::tavrin::httpx
