// The per-operation request layers that sit between the router and an
// operation's binding: the operation id, the referer log field, the debug
// warning, "Cache-Control" on GET, the query-parameter guard and gzip. Each
// layer holds the next handler and is itself an HTTP handler.
// Thread-safe: layers keep no per-request state; allowedOps is read-only.
#pragma once

#include <string_view>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace ambry::handlers {

// Puts the matched operation's id into the request context.
struct operationHandler {
  lib::http::HandlerFunc next;
  void operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// Adds the field "referer" to the request logger when the header is set.
struct refererLoggerHandler {
  lib::http::HandlerFunc next;
  void operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// Warns "Debug request validation" for operations marked "x-debug": true.
struct debugRequestHandler {
  lib::http::HandlerFunc next;
  void operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// Adds "Cache-Control: no-store" to every GET answer.
struct cacheControlHandler {
  lib::http::HandlerFunc next;
  void operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// Refuses POST and DELETE requests that carry a query string, except for
// the operations that take query parameters; answers before the body is read.
struct invalidRequestHandler {
  lib::http::HandlerFunc next;
  void operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// Compresses GET answers when "Accept-Encoding" selects gzip.
struct gzipEncodingHandler {
  lib::http::HandlerFunc next;
  void operator()(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// Whether operation id may carry a query string on POST or DELETE.
bool allowedOps(std::string_view operation_id);

// Whether "Accept-Encoding" values select gzip: the highest quality among
// entries that are exactly "gzip" or "*" is above 0.
bool acceptsGzip(const std::vector<std::string_view>& accept_encoding);

}  // namespace ambry::handlers
