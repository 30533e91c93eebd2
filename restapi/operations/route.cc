#include "restapi/operations/route.h"

namespace restapi::operations {
namespace {

const lib::ContextKey<std::shared_ptr<const MatchedRoute>> kMatchedRouteKey;

}  // namespace

const Consumer* Route::ConsumerFor(std::string_view media_type) const {
  auto it = consumers.find(media_type);
  return it == consumers.end() ? nullptr : it->second.get();
}

const Producer* Route::ProducerFor(std::string_view format) const {
  auto it = producers.find(format);
  if (it != producers.end() && it->second != nullptr) return it->second.get();
  return default_producer.get();
}

const Route& RuntimeContext::RouteFor(const OperationInfo& op) {
  auto it = routes_.find(&op);
  if (it != routes_.end()) return *it->second;
  auto route = std::make_unique<Route>();
  route->operation = &op;
  route->consumers = api_.ConsumersFor(op.consumes);
  route->producers = api_.ProducersFor(op.produces);
  const std::string fallback = api_.DefaultProduces();
  for (const std::string& p : op.produces) {
    if (p != fallback) route->offers.push_back(p);
  }
  if (!fallback.empty()) {
    route->offers.push_back(fallback);
    ProducerMap defaults = api_.ProducersFor({fallback});
    if (auto d = defaults.find(fallback); d != defaults.end()) route->default_producer = d->second;
  }
  route->serve_error = api_.ServeErrorFor(op.id);
  return *routes_.emplace(&op, std::move(route)).first->second;
}

lib::Context WithMatchedRoute(const lib::Context& ctx, MatchedRoute route) {
  return ctx.WithValue(kMatchedRouteKey,
                       std::shared_ptr<const MatchedRoute>(std::make_shared<const MatchedRoute>(std::move(route))));
}

const MatchedRoute* MatchedRouteFrom(const lib::Context& ctx) {
  const auto* p = ctx.Value(kMatchedRouteKey);
  return p != nullptr ? p->get() : nullptr;
}

}  // namespace restapi::operations
