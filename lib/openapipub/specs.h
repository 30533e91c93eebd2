// Versioned API documents published by the service: loaded once at start
// from a directory (one JSON file per document, the API version taken from
// "info"."version"), and the HTTP layer that serves them under
// "/service/info/specs/<version>/openapi.json".
// Thread-safe: Specs is built once and only read afterwards; the layer keeps
// no per-request state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace lib::openapipub {

class Specs {
 public:
  // The document's bytes and whether version is present.
  std::pair<std::string_view, bool> Get(std::string_view version) const;
  void Set(std::string version, std::string bytes);

 private:
  std::map<std::string, std::string, std::less<>> docs_;
};

// What the loader reads of a document; the rest stays in the stored bytes.
struct openAPISpec {
  std::string openapi;
  std::string title;
  std::string version;  // "info"."version"
  std::string apiVersion;
  std::string specRevision;
};

// Decodes a document. An info version without exactly one "." is refused
// with "spec titled '%s' has improperly formatted info.version field '%s'";
// otherwise the decoding's own failure, if any.
Result<openAPISpec> fromJSON(std::string_view bytes);

// Loads the ".json" files of dir in file-name order; every requested
// version must be found. Logs through ctx's logger.
Result<Specs> LoadOpenAPISpecs(const Context& ctx, const std::string& dir, const std::vector<std::string>& versions);

// "Content-Type: application/json", the status, then {"code","message"}.
void writeAPIError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// Answers GETs under "/service/info/specs/"; everything else goes to next.
http::HandlerFunc NewOpenAPISpecsMiddleware(Specs specs, http::HandlerFunc next);

}  // namespace lib::openapipub
