// The runtime context of the API: the analysed document, the router, and
// the route table built once from the flattened document; it serves the
// document route and the documentation page, matches every other request
// to a route and hands it on with the matched route in its context; it
// also builds each operation's cycle route.
// Thread-safe: built on the starting task; requests only read it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/json/value.h"
#include "restapi/operations/api_document.h"
#include "restapi/operations/media.h"
#include "restapi/operations/path_match.h"
#include "restapi/operations/route.h"

namespace restapi::operations {

class AmbryAPI;

// One operation of the flattened document with the router's handler for it.
struct RuntimeRoute {
  const DocumentOperation* operation = nullptr;
  std::string path;  // the base path joined with the operation's path
  ConsumerMap consumers;
  ProducerMap producers;
  lib::http::HandlerFunc handler;

  const std::string& OperationID() const { return operation->operation_id; }
  // A member of the operation object ("x-debug"), or nullptr.
  const lib::json::Value* Extension(std::string_view name) const { return operation->operation->Find(name); }
};

// The route of a request that the API handler matched, or nullptr.
const MatchedRoute* RouteOf(const lib::http::Request& r);

class RuntimeContext {
 public:
  RuntimeContext(std::shared_ptr<const AnalyzedDocument> doc, AmbryAPI& api);
  // Routes for operations only, without a document or router (cycle tests).
  explicit RuntimeContext(const operations::API& codecs);
  RuntimeContext(const RuntimeContext&) = delete;
  RuntimeContext& operator=(const RuntimeContext&) = delete;

  const AnalyzedDocument& Document() const { return *doc_; }
  AmbryAPI& API() const { return *api_; }

  // The cycle's route of op, built on the first call from the codecs and
  // error writer. Call only before serving.
  const Route& RouteFor(const OperationInfo& op);
  // The matched route of a request handed on by the API handler.
  const MatchedRoute* RouteInfo(const lib::http::Request& r) const { return RouteOf(r); }

  // The API handler: "/swagger.json" and the documentation page first, on
  // the exact path; else the request is matched and, with its route, goes
  // to wrap's result around the executor that runs the route's handler.
  // The route table and the page are built by the first call.
  lib::http::HandlerFunc APIHandler(const lib::http::Middleware& wrap);

  // The built routes (empty before the first APIHandler).
  const std::vector<std::unique_ptr<RuntimeRoute>>& Routes() const { return routes_; }

 private:
  void build();
  void serve(const lib::http::HandlerFunc& chain, lib::http::ResponseWriter& w, lib::http::Request& r) const;

  std::shared_ptr<const AnalyzedDocument> doc_;
  AmbryAPI* api_ = nullptr;
  const operations::API& codecs_;
  std::map<const OperationInfo*, std::unique_ptr<const Route>> op_routes_;
  bool built_ = false;
  std::string docs_path_;
  std::string docs_page_;
  std::vector<std::unique_ptr<RuntimeRoute>> routes_;
  std::map<std::string, PathTree<const RuntimeRoute*>, std::less<>> by_method_;
};

}  // namespace restapi::operations
