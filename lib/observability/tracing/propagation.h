// Span context propagation in HTTP headers: Zipkin B3 multi-headers and
// "uber-trace-id", written together and read in that order of preference.
// Every successful injection is counted in "trace_injection_total".
// Thread-safe: propagators are immutable; all methods may be called concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/observability/metrics/vec.h"
#include "lib/observability/tracing/tracer.h"

namespace lib::observability::tracing {

class Propagator {
 public:
  virtual ~Propagator() = default;
  virtual Error Inject(const SpanContext& context, CarrierWriter& carrier) const = 0;
  virtual Result<SpanContext> Extract(const CarrierReader& carrier) const = 0;
};

// "x-b3-traceid", "x-b3-spanid", "x-b3-parentspanid", "x-b3-sampled",
// "x-b3-flags"; baggage under "baggage-".
std::unique_ptr<Propagator> NewB3Propagator();
// "uber-trace-id" = trace:span:parent:flags, URL-query-encoded; baggage under "uberctx-".
// Extract also reads "jaeger-baggage" (comma-separated key=value pairs added to
// the baggage) and "jaeger-debug-id": without a trace it yields a context that
// carries only the debug id (and the baggage).
std::unique_ptr<Propagator> NewJaegerPropagator();
// Both of the above (the service's HTTP-headers propagator).
std::unique_ptr<Propagator> newCustomHTTPHeaderPropagator();

// The injection counter "trace_injection_total" (label "format": values
// "zipkinInjector" and "jaegerInjector"), registered on the default registry
// at process initialisation.
metrics::CounterVec& httpReqs();

}  // namespace lib::observability::tracing
