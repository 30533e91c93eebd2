/*
 * Turns REST answers into an HTTPError or a JSON value. ParseHTTPStatusCodeInResponse sorts an
 * answer by its status and fills the error from the body, whose text Message() later prints as
 * JSON. ParseResponse is a separate step that decodes a body without judging the status, apart
 * from 204.
 */
#include "lib/cloudsdk/http_error.h"

#include <utility>

namespace lib::cloudsdk {

std::string HTTPError::Message() const {
  json::Value v = json::Object();
  v.Set("HTTPStatusCode", HTTPStatusCode);
  v.Set("HTTPStatus", HTTPStatus);
  if (!Message_.empty()) v.Set("message", Message_);
  if (!Code.empty()) v.Set("code", Code);
  if (!MoreInfo.empty()) v.Set("moreInfo", MoreInfo);
  if (!Details.is_null()) v.Set("details", Details);
  return json::Serialize(v);
}

std::string StatusText(int status) {
  const char* reason = "";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 302: reason = "Found"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 409: reason = "Conflict"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  // A code without a known reason stays a bare number with no trailing space: 418 gives "418".
  if (*reason != '\0') out += std::string(" ") + reason;
  return out;
}

namespace {
std::string TextOf(const json::Value* v) {
  if (v == nullptr || v->is_null()) return {};
  // Strings are taken without quotes and other types in their JSON form, so a numeric code 42 is
  // kept as "42".
  if (v->is_string()) return std::string(v->as_string());
  return json::Serialize(*v);
}
}  // namespace

ParsedResponse ParseHTTPStatusCodeInResponse(std::optional<http::ClientResponse> response) {
  if (!response || (response->status >= 200 && response->status <= 399)) return {std::move(response), Error()};
  auto e = std::make_shared<HTTPError>();
  e->HTTPStatusCode = response->status;
  e->HTTPStatus = StatusText(response->status);
  // An empty body leaves an error built from the status alone, and the response is kept.
  if (!response->body.empty()) {
    auto parsed = json::Parse(response->body);
    // An array, string or number is treated like text that does not parse: the error goes back
    // without the response.
    if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
      return {std::nullopt, Error(std::move(e))};
    }
    if (parsed->is_object()) {
      e->Message_ = TextOf(parsed->Find("message"));
      e->Code = TextOf(parsed->Find("code"));
      e->MoreInfo = TextOf(parsed->Find("moreInfo"));
      if (const json::Value* d = parsed->Find("details")) e->Details = *d;
    }
  }
  return {std::move(response), Error(std::move(e))};
}

Error ParseResponse(json::Value* target, const http::ClientResponse* response) {
  if (target == nullptr) return errors::New("model parameter to ParseResponse() must be a pointer");
  if (response == nullptr) return errors::New("nil response provided");
  // A 204 carries no body, so it must be answered before the parse.
  if (response->status == 204) return Error();
  auto parsed = json::Parse(response->body);
  // Returning here, before target is assigned, keeps the caller's old value when the body is
  // malformed.
  if (!parsed.ok()) return parsed.error();
  *target = std::move(*parsed);
  return Error();
}

}  // namespace lib::cloudsdk
