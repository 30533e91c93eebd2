/*
 * Looks up consumers and producers by media type and carries a request's matched route in its
 * context. An unknown body type yields no consumer, while an unknown or null producer falls back
 * to the default.
 */
#include "restapi/operations/route.h"

#include "lib/http/canonical_path.h"
#include "restapi/operations/path_match.h"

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

std::optional<std::string> MatchedRoute::Param(std::string_view name) const {
  for (const PathParam& p : params) {
    // Values stay escaped until here, so "t%201" comes out as "t 1"; the first entry of that name
    // wins.
    if (p.name == name) return lib::http::DecodeSegment(p.value);
  }
  return std::nullopt;
}

lib::Context WithMatchedRoute(const lib::Context& ctx, MatchedRoute route) {
  return ctx.WithValue(kMatchedRouteKey,
                       std::shared_ptr<const MatchedRoute>(std::make_shared<const MatchedRoute>(std::move(route))));
}

const MatchedRoute* MatchedRouteFrom(const lib::Context& ctx) {
  // The context shares ownership of the route, so the returned pointer is good only while a
  // context holding it lives.
  const auto* p = ctx.Value(kMatchedRouteKey);
  return p != nullptr ? p->get() : nullptr;
}

}  // namespace restapi::operations
