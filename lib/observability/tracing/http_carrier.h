// Span context propagation through the header fields of an HTTP message.
// Not thread-safe: one per message, which must outlive the carrier.
#pragma once

#include <functional>
#include <string_view>

#include "lib/http/headers.h"
#include "lib/observability/tracing/tracer.h"

namespace lib::observability::tracing {

// The span tags of the service's HTTP spans.
struct spanTag {
  std::string_view name;
  void Set(Span& span, TagArg value) const { span.SetTag(name, value); }
};

inline constexpr spanTag RequestIDTag{"http.request_id"};
inline constexpr spanTag TenantTag{"tenant"};
inline constexpr spanTag AppIDTag{"appId"};

class HTTPHeadersCarrier : public CarrierWriter, public CarrierReader {
 public:
  explicit HTTPHeadersCarrier(lib::http::Headers& headers) : headers_(headers) {}
  // Replaces every earlier value of key.
  void Set(std::string_view key, std::string_view value) override { headers_.Set(key, value); }
  void ForeachKey(const std::function<void(std::string_view, std::string_view)>& fn) const override {
    for (const auto& [key, value] : headers_.fields()) fn(key, value);
  }

 private:
  lib::http::Headers& headers_;
};

}  // namespace lib::observability::tracing
