// The traced transport of outgoing HTTP calls. Each call gets a root span
// (named by the context's client operation id, "HTTP Client" when empty, a
// child of the context's span) and one "HTTP <method>" client span per
// request; the span context goes out in both the B3 and the
// "uber-trace-id" headers, and the request id and app id of the context in
// "X-Request-ID" and "Ostrel-App-Id".
// Thread-safe: the transport may be used by many calls at once.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/http/client.h"
#include "lib/observability/tracing/tracer.h"

namespace lib::observability::tracing {

// The "component" tag of client spans when the context names none.
inline constexpr std::string_view kClientComponent = "http-client";

// Called with each client span and its outgoing request, before the span
// context is injected.
using SpanObserver = std::function<void(Span& span, const lib::http::ClientRequest& request)>;

// A transport over base that traces on the process-wide tracer of the time
// of each call. The observers run, in order, after the service's own tags
// ("span.kind", "http.request_id", "tenant", "appId").
std::shared_ptr<lib::http::RoundTripper> NewRoundTripper(lib::http::RoundTripperPtr base,
                                                         std::vector<SpanObserver> observers = {});
// The same on a fixed tracer.
std::shared_ptr<lib::http::RoundTripper> NewRoundTripper(lib::http::RoundTripperPtr base,
                                                         std::vector<SpanObserver> observers,
                                                         std::shared_ptr<Tracer> tracer);

namespace detail {
// The host (and port) of an absolute URL: "https://u@h:8443/p?q" gives "h:8443".
std::string_view URLHost(std::string_view url);
}  // namespace detail

}  // namespace lib::observability::tracing
