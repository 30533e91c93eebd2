/*
 * Wraps an operation's handler in small layers that adjust one aspect of a request or its answer
 * and then call next. Context flows inward: the layer that stores the operation id has to run
 * outside the query-parameter guard, which reads the id back from the request context. The guard
 * is the one layer that can answer by itself instead of calling next. Compression hands next a
 * different response writer, while the layers outside it keep the real one.
 */
#include "ambry/handlers/middleware.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "ambry/errors/ambry_error.h"
#include "ambry/handlers/gzip_response_writer.h"
#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/logging/context.h"
#include "restapi/operations/runtime_context.h"

namespace ambry::handlers {
namespace {

namespace logging = lib::observability::logging;
namespace contextutils = lib::observability::contextutils;

// Set before serving; only read afterwards.
constexpr std::array<std::string_view, 11> kAllowedOps = {
    "insertRecord", "insertRecords", "conditionalUpdateRecords", "conditionalDeleteRecords",
    "deleteRecords", "truncateRecords", "deleteRecordByKey", "importCollection",
    "lookup", "outputLookupInsertRecords", "deleteCollectionsByPrefix"};

// Narrows the view without copying, so the result is valid as long as the text behind s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The quality of one "Accept-Encoding" entry's parameters; 1 without "q=".
double quality(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // The name matches in either case, and a later "q" overwrites an earlier one.
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      double parsed = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
      // The whole value has to parse: "0.5" gives 0.5, but "0.5x" leaves a rest and "q=" has no
      // digits, so both count as 0.
      q = (ec == std::errc() && ptr == v.data() + v.size()) ? parsed : 0;
    }
  }
  return q;
}

}  // namespace

bool allowedOps(std::string_view operation_id) {
  return std::find(kAllowedOps.begin(), kAllowedOps.end(), operation_id) != kAllowedOps.end();
}

bool acceptsGzip(const std::vector<std::string_view>& accept_encoding) {
  // Stays -1 while no entry matches, which fails the final test just as an explicit quality of 0
  // does.
  double best = -1;
  for (std::string_view header : accept_encoding) {
    while (!header.empty()) {
      const size_t comma = header.find(',');
      std::string_view entry = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      const size_t semi = entry.find(';');
      const std::string_view token = trim(entry.substr(0, semi));
      if (token != "gzip" && token != "*") continue;
      // For "deflate, gzip;q=0.5" the first entry is skipped and best becomes 0.5.
      best = std::max(best, semi == std::string_view::npos ? 1.0 : quality(entry.substr(semi + 1)));
    }
  }
  return best > 0;
}

void operationHandler::operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const restapi::operations::MatchedRoute* m = restapi::operations::RouteOf(r);
  if (m == nullptr || m->runtime == nullptr) return next(w, r);
  // The scope is a named object so that it lives until next has returned.
  lib::http::ScopedRequestContext scope(r, contextutils::WithOperationID(r.context, m->runtime->OperationID()));
  next(w, r);
}

void refererLoggerHandler::operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const std::string_view referer = r.headers.Get("Referer");
  if (referer.empty()) return next(w, r);
  lib::http::ScopedRequestContext scope(r, logging::NewContext(r.context, logging::From(r.context), "referer",
                                                               std::string(referer)));
  next(w, r);
}

void debugRequestHandler::operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  const restapi::operations::MatchedRoute* m = restapi::operations::RouteOf(r);
  if (m != nullptr && m->runtime != nullptr) {
    const lib::json::Value* debug = m->runtime->Extension("x-debug");
    // The extension has to be a JSON boolean; a string "true" gives no warning. The request goes
    // on either way.
    if (debug != nullptr && debug->is_bool() && debug->as_bool()) logging::From(r.context).Warn("Debug request validation");
  }
  next(w, r);
}

void cacheControlHandler::operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  // Added before next, since headers are too late once the handler has started its answer.
  if (r.method == "GET") w.Header().Add("Cache-Control", "no-store");
  next(w, r);
}

void invalidRequestHandler::operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  if (r.method != "POST" && r.method != "DELETE") return next(w, r);
  const std::string op = contextutils::OperationIDFrom(r.context);
  // Versioned ids match by prefix, so "batchQueryRecordsV1" passes without an entry in the list. A
  // bare "?" counts as no query string.
  if (r.RawQuery().empty() || allowedOps(op) || op.starts_with("batchQueryRecords") ||
      op.starts_with("deleteRecordsV")) {
    return next(w, r);
  }
  // Header, status and body go out in this order; a field added after the status would come too
  // late.
  w.Header().Add("Content-Type", "application/json");
  w.WriteHeader(422);
  const lib::Error refusal = errors::New("DisallowedQueryParameters",
                                         "HTTP request with method POST/DELETE is not allowed to contain query parameters");
  const std::string body = errors::AsAmbryError(refusal)->MarshalBinary();
  if (lib::Error err = w.Write(body)) logging::From(r.context).Error(err, "Unable to write http response");
}

void gzipEncodingHandler::operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  if (r.method != "GET") return next(w, r);
  if (!acceptsGzip(r.headers.Values("Accept-Encoding"))) return next(w, r);
  // An answer that already names a coding is left alone, so the body is not encoded twice.
  if (!w.Header().Get("Content-Encoding").empty()) return next(w, r);
  gzipResponseWriter gz(w, r.context);
  next(gz, r);
  // The stream can be finished only after next has written the whole body. The answer may be on
  // its way by then, so a failure is logged and not turned into an error status.
  if (lib::Error err = gz.Close()) logging::From(r.context).Error(err, "Unable to close gzip writer in middleware");
}

}  // namespace ambry::handlers
