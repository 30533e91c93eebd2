/*
 * Turns a failed HTTP answer into a ServiceError with a code, message, status and request id, and
 * sorts codes into those that mean throttling and those that mean a passing fault.
 * ParseServiceError reads JSON or XML bodies and falls back to a name for the status when the body
 * gives no code. Callers then decide by code, through ErrorCode and the two predicates, without
 * knowing which protocol was used.
 */
#include "lib/aws/service_error.h"

#include <pugixml.hpp>

#include <array>

#include "lib/json/value.h"

namespace lib::aws {

namespace {

// Used when the body gave no code. Other code depends on some of these names: InvalidRange leads
// the downloader to read an empty object whole, 429 gives a code that IsThrottlingCode knows, and
// 500 and 503 give codes that IsTransientCode knows.
std::string_view statusCode(int status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 304: return "NotModified";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 412: return "PreconditionFailed";
    case 413: return "RequestEntityTooLarge";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequestsException";
    case 500: return "InternalError";
    case 502: return "BadGateway";
    case 503: return "ServiceUnavailable";
    case 504: return "GatewayTimeout";
    default: return "UnknownError";
  }
}

std::string requestID(const lib::http::Headers& headers) {
  // The first header present wins, in this order, even if its value is empty.
  for (std::string_view name : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-requestid"}) {
    if (headers.Has(name)) return std::string(headers.Get(name));
  }
  return std::string();
}

// The first element named name anywhere below node.
pugi::xml_node find(const pugi::xml_node& node, const char* name) {
  // With no match the result is a null node, whose text reads as an empty string, so callers need
  // no check for missing elements.
  return node.find_node([name](const pugi::xml_node& n) { return std::string_view(n.name()) == name; });
}

}  // namespace

// Empty parts are left out: "NotFound (status 404)" without a message or id, "SlowDown: busy
// (status 503, request id abc)" with both.
std::string ServiceError::Message() const {
  std::string out = code_;
  if (!message_.empty()) out += ": " + message_;
  out += " (status " + std::to_string(status_);
  if (!request_id_.empty()) out += ", request id " + request_id_;
  out += ")";
  return out;
}

Error ParseServiceError(int status, const lib::http::Headers& headers, std::string_view body) {
  std::string code, message, request_id = requestID(headers);
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\n' || body[start] == '\r')) ++start;
  // The first byte that is not blank decides the format, so the Content-Type header is not
  // consulted. A body that is neither form, or does not parse, leaves code empty for the fallback
  // below.
  if (start < body.size() && body[start] == '{') {
    if (Result<lib::json::Value> doc = lib::json::Parse(body); doc.ok() && doc->is_object()) {
      // The first of these members that holds a string wins; one of another type is passed over.
      for (const char* name : {"__type", "code", "Code"}) {
        if (const auto* v = doc->Find(name); v && v->is_string()) {
          code = std::string(v->as_string());
          break;
        }
      }
      for (const char* name : {"message", "Message"}) {
        if (const auto* v = doc->Find(name); v && v->is_string()) {
          message = std::string(v->as_string());
          break;
        }
      }
    }
    // "com.amazonaws.dynamodb.v20120810#ResourceNotFoundException" and the
    // form with a ":" suffix of some front ends.
    if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
    if (size_t colon = code.find(':'); colon != std::string::npos) code.erase(colon);
  } else if (start < body.size() && body[start] == '<') {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      code = find(doc, "Code").text().as_string();
      message = find(doc, "Message").text().as_string();
      // An id from the headers takes precedence over the one in the body.
      if (request_id.empty()) request_id = find(doc, "RequestId").text().as_string();
    }
  }
  // From here on the code is never empty, because even an unlisted status yields UnknownError.
  if (code.empty()) code = std::string(statusCode(status));
  return Error::Make<ServiceError>(std::move(code), std::move(message), status, std::move(request_id));
}

// Gives an empty view for an error that holds no ServiceError, so comparing with a code is simply
// false. Keep err alive while the view is in use.
std::string_view ErrorCode(const Error& err) {
  const ServiceError* e = err.As<ServiceError>();
  return e ? std::string_view(e->Code()) : std::string_view();
}

bool IsThrottlingCode(std::string_view code) {
  // The size must equal the number of names: spare entries would be empty views, and an empty code
  // would then count as throttling. Matching is exact and case-sensitive.
  static constexpr std::array<std::string_view, 15> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "KMSThrottlingException",
  };
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// These codes do not overlap with the throttling list, so a code falls into one group at most.
bool IsTransientCode(std::string_view code) {
  return code == "RequestTimeout" || code == "RequestTimeoutException" || code == "IDPCommunicationError" ||
         code == "InternalError" || code == "InternalFailure" || code == "ServiceUnavailable";
}

}  // namespace lib::aws
