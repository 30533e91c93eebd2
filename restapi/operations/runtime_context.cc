/*
 * Builds the route table from the document once and serves requests from it. The first APIHandler
 * call runs build; the handler it returns points back to this context, so the context must outlive
 * it. serve answers the document and its page itself; other requests are matched by method and
 * path, and the matched route travels in the request's context through the middleware to the
 * executor. RouteFor fills a separate table for the operations' own cycle, which needs only the
 * codecs.
 */
#include "restapi/operations/runtime_context.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ambry/errors/runtime_failures.h"
#include "lib/context/context.h"
#include "restapi/operations/ambry_api.h"
#include "restapi/operations/docs_page.h"

namespace restapi::operations {
namespace {

// Compared with the whole request path: the base path is not put before it, while the page's
// "/docs" does get that prefix.
constexpr std::string_view kDocumentPath = "/swagger.json";

// The cast to unsigned char is needed: toupper is undefined for negative char values.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The base path made canonical, without a trailing "/" ("/" gives "").
std::string basePrefix(std::string_view base) {
  std::string b = lib::http::CanonicalPath(base);
  // Paths are appended that start with "/" themselves, so keeping "/" would turn "/docs" into
  // "//docs".
  return b == "/" ? std::string() : b;
}

// Cuts off media type parameters: "text/plain;charset=utf-8" gives "text/plain". Without a ";"
// find returns npos and substr keeps the whole text.
std::vector<std::string> mediaTypes(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  for (const std::string& t : types) out.push_back(t.substr(0, t.find(';')));
  return out;
}

}  // namespace

const MatchedRoute* RouteOf(const lib::http::Request& r) { return MatchedRouteFrom(r.context); }

RuntimeContext::RuntimeContext(std::shared_ptr<const AnalyzedDocument> doc, AmbryAPI& api)
    : doc_(std::move(doc)), api_(&api), codecs_(api) {}

// doc_ and api_ stay null here, so RouteFor works but build throws.
RuntimeContext::RuntimeContext(const operations::API& codecs) : codecs_(codecs) {}

const Route& RuntimeContext::RouteFor(const OperationInfo& op) {
  // The key is the address of op, not its id, so op must outlive this context. The unique_ptr
  // keeps returned references valid as the map grows.
  auto it = op_routes_.find(&op);
  if (it != op_routes_.end()) return *it->second;
  auto route = std::make_unique<Route>();
  route->operation = &op;
  route->consumers = codecs_.ConsumersFor(op.consumes);
  route->producers = codecs_.ProducersFor(op.produces);
  // The default type is offered last, even when op does not list it: with produces a, b and
  // default a, the offers are b, a.
  const std::string fallback = codecs_.DefaultProduces();
  for (const std::string& p : op.produces) {
    if (p != fallback) route->offers.push_back(p);
  }
  if (!fallback.empty()) {
    route->offers.push_back(fallback);
    ProducerMap defaults = codecs_.ProducersFor({fallback});
    if (auto d = defaults.find(fallback); d != defaults.end()) route->default_producer = d->second;
  }
  route->serve_error = codecs_.ServeErrorFor(op.id);
  return *op_routes_.emplace(&op, std::move(route)).first->second;
}

void RuntimeContext::build() {
  if (api_ == nullptr) throw std::logic_error("a runtime context without a router serves no requests");
  built_ = true;
  const std::string prefix = basePrefix(doc_->BasePath());
  docs_path_ = prefix + "/docs";
  docs_page_ = RenderDocsPage(*doc_, kDocumentPath);
  for (const DocumentOperation& op : doc_->Operations()) {
    auto r = std::make_unique<RuntimeRoute>();
    r->operation = &op;
    r->path = prefix + op.path;
    // The router is asked with the document's path, without the prefix; only the tree below gets
    // the prefixed one.
    auto [handler, found] = api_->HandlerFor(op.method, op.path);
    // An operation the router has no handler for gets no route.
    if (!found) continue;
    r->handler = std::move(handler);
    r->consumers = api_->ConsumersFor(mediaTypes(op.consumes));
    r->producers = api_->ProducersFor(mediaTypes(op.produces));
    // The tree keeps a raw pointer and routes_ owns the route; moving the unique_ptr leaves the
    // address as it was. A route that Add refuses is dropped. serve looks methods up in upper
    // case, so they must be keyed that way.
    if (by_method_[op.method].Add(r->path, r.get())) routes_.push_back(std::move(r));
  }
}

lib::http::HandlerFunc RuntimeContext::APIHandler(const lib::http::Middleware& wrap) {
  if (!built_) build();
  lib::http::HandlerFunc executor = [](lib::http::ResponseWriter& w, lib::http::Request& r) {
    // The route needs no null check, because serve runs the chain only after it has put a matched
    // route in the context. Middleware must leave that context in place.
    RouteOf(r)->runtime->handler(w, r);
  };
  lib::http::HandlerFunc chain = wrap ? wrap(std::move(executor)) : std::move(executor);
  return [this, chain = std::move(chain)](lib::http::ResponseWriter& w, lib::http::Request& r) { serve(chain, w, r); };
}

void RuntimeContext::serve(const lib::http::HandlerFunc& chain, lib::http::ResponseWriter& w,
                           lib::http::Request& r) const {
  const std::string_view path = r.Path();
  // The method is not looked at for these two paths, and they never reach the middleware.
  if (path == kDocumentPath) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(doc_->Raw());
    return;
  }
  if (path == docs_path_) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(docs_page_);
    return;
  }

  const std::string method = upper(r.method);
  if (auto tree = by_method_.find(method); tree != by_method_.end()) {
    PathValues values;
    if (const RuntimeRoute* const* route = tree->second.Match(path, &values, false)) {
      MatchedRoute m;
      m.runtime = *route;
      for (auto& [name, value] : values) m.params.push_back(PathParam{std::move(name), std::move(value)});
      // Must stay alive until chain returns, since the executor reads the route from this context.
      lib::http::ScopedRequestContext scope(r, WithMatchedRoute(r.context, std::move(m)));
      chain(w, r);
      return;
    }
  }

  // Tells a wrong method from an unknown path. The map is ordered, so the list is sorted: if GET
  // and PUT match, a POST is told "[GET,PUT]".
  std::vector<std::string> allowed;
  for (const auto& [other, tree] : by_method_) {
    if (other != method && tree.Match(path, nullptr) != nullptr) allowed.push_back(other);
  }
  ErrorWriter write = api_->ServeErrorFor("");
  if (!allowed.empty()) {
    std::string list;
    for (const std::string& a : allowed) {
      if (!list.empty()) list += ",";
      list += a;
    }
    write(w, r,
          lib::Error::Make<ambry::errors::MethodNotAllowedFailure>(
              allowed, "method " + method + " is not allowed, but [" + list + "] are"));
    return;
  }
  write(w, r, lib::Error::Make<ambry::errors::APIFailure>(404, "path " + std::string(path) + " was not found"));
}

}  // namespace restapi::operations
