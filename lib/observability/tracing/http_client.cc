/*
 * Adds tracing and id headers to outgoing HTTP calls through two stacked transports. The outer
 * roundTripper picks the tracer, puts a ClientTracer into the request context and sets the id
 * headers; the inner TracingTransport finds that ClientTracer, opens a span for the request,
 * injects its context into the headers and hands the request to the base. The root span is opened
 * by the first request and ended when the outer call returns, after the request's own span. Both
 * layers move the request onward, so whatever reads or changes it has to come first.
 */
#include "lib/observability/tracing/http_client.h"

#include <string>
#include <utility>

#include "lib/observability/contextutils/contextutils.h"
#include "lib/observability/tracing/http_carrier.h"
#include "lib/observability/tracing/http_server.h"
#include "lib/observability/tracing/request_context.h"

namespace lib::observability::tracing {

namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-ID";
constexpr std::string_view kAppIDHeader = "Ostrel-App-Id";

struct ClientOptions {
  std::string operation_name;
  std::string component_name;
  SpanObserver observer;
};

// The tracing state of one outgoing call, carried in the request context:
// the root span and the span of the request being sent. Used by one call at
// a time.
class ClientTracer {
 public:
  ClientTracer(std::shared_ptr<Tracer> tracer, ClientOptions options)
      : tracer_(std::move(tracer)), options_(std::move(options)) {}
  // A copy would hold the same root span and could finish it a second time.
  ClientTracer(const ClientTracer&) = delete;
  ClientTracer& operator=(const ClientTracer&) = delete;

  Tracer& tracer() const { return *tracer_; }
  const ClientOptions& options() const { return options_; }

  // Starts the span of one request, and the root span on the first.
  SpanPtr Start(const lib::http::ClientRequest& request) {
    if (!root_) {
      StartSpanOptions root_options;
      // root_options holds only a pointer, so parent is declared out here to stay alive until
      // StartSpan has run.
      SpanContext parent;
      if (HasSpan(request.context)) {
        parent = SpanFromContext(request.context)->Context();
        root_options.parent = &parent;
      }
      root_ = tracer_->StartSpan(options_.operation_name.empty() ? "HTTP Client" : options_.operation_name,
                                 root_options);
    }
    StartSpanOptions span_options;
    const SpanContext root_context = root_->Context();
    span_options.parent = &root_context;
    SpanPtr span = tracer_->StartSpan("HTTP " + request.method, span_options);
    span->SetTag("span.kind", "client");
    span->SetTag("component", options_.component_name.empty() ? kClientComponent : options_.component_name);
    return span;
  }

  // Finishes the root span (once).
  void Finish() {
    // Resetting root_ makes a second call do nothing; a Start after it would open a new root.
    if (root_) {
      root_->Finish();
      root_.reset();
    }
  }

 private:
  std::shared_ptr<Tracer> tracer_;
  ClientOptions options_;
  SpanPtr root_;
};

inline const lib::ContextKey<std::shared_ptr<ClientTracer>> kClientTracerKey;

// The platform part: traces each request of a call whose context carries a
// client tracer; passes other requests through.
class TracingTransport : public lib::http::RoundTripper {
 public:
  explicit TracingTransport(lib::http::RoundTripperPtr base) : base_(std::move(base)) {}

  Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    const std::shared_ptr<ClientTracer>* found = request.context.Value(kClientTracerKey);
    // Without a client tracer in the context, as under a no-op tracer, the request goes to the
    // base with no span and no added trace headers.
    if (found == nullptr || !*found) return base_->RoundTrip(std::move(request));
    ClientTracer& client = **found;
    SpanPtr span = client.Start(request);
    span->SetTag("http.method", request.method);
    span->SetTag("http.url", request.url);
    span->SetTag("peer.address", detail::URLHost(request.url));
    if (client.options().observer) client.options().observer(*span, request);
    // A format that fails to inject is left out; the call goes on.
    HTTPHeadersCarrier carrier(request.headers);
    (void)client.tracer().Inject(span->Context(), carrier);

    // Ends the span on return and on an exception alike. The status tags below are set before the
    // destructor runs, so they still reach the open span.
    struct FinishOnExit {
      Span& span;
      ~FinishOnExit() { span.Finish(); }
    } finish{*span};
    Result<lib::http::ClientResponse> response = base_->RoundTrip(std::move(request));
    if (response.ok()) {
      span->SetTag("http.status_code", response->status);
      // A 503 gets both tags, a 404 only the status; a call that failed without a response gets
      // neither.
      if (response->status >= 500) span->SetTag("error", true);
    }
    return response;
  }

 private:
  lib::http::RoundTripperPtr base_;
};

class roundTripper : public lib::http::RoundTripper {
 public:
  roundTripper(lib::http::RoundTripperPtr next, std::vector<SpanObserver> observers, std::shared_ptr<Tracer> tracer)
      : next_(std::move(next)),
        observers_(std::make_shared<const std::vector<SpanObserver>>(std::move(observers))),
        tracer_(std::move(tracer)) {}

  Result<lib::http::ClientResponse> RoundTrip(lib::http::ClientRequest request) override {
    std::shared_ptr<ClientTracer> traced;
    // A tracer already in the context belongs to an enclosing call, for instance when one such
    // transport is the base of another. This layer then leaves traced null, so the request's span
    // joins the existing root and only the outer call finishes it.
    if (request.context.Value(kClientTracerKey) == nullptr) {
      std::shared_ptr<Tracer> tracer = tracer_ ? tracer_ : GlobalTracerPtr();
      if (!tracer->IsNoop()) traced = traceRequest(request, std::move(tracer));
    }
    // The ids go out whether or not the call is traced. An empty id leaves a header that the
    // caller may have set as it is.
    if (std::string id = RequestIDFrom(request.context); !id.empty()) request.headers.Set(kRequestIDHeader, id);
    if (std::string app = contextutils::AppIDFrom(request.context); !app.empty()) {
      request.headers.Set(kAppIDHeader, app);
    }
    // The root span ends with this call, also on an exception.
    struct FinishRoot {
      ClientTracer* client;
      ~FinishRoot() {
        if (client) client->Finish();
      }
    } finish_root{traced.get()};
    return next_->RoundTrip(std::move(request));
  }

 private:
  // Puts a client tracer into the request's context.
  std::shared_ptr<ClientTracer> traceRequest(lib::http::ClientRequest& request, std::shared_ptr<Tracer> tracer) {
    ClientOptions options;
    options.operation_name = ClientOperationIDFrom(request.context);
    options.component_name = contextutils::ComponentFrom(request.context);
    // Runs for each request after ClientTracer::Start and takes the ids from that request's
    // context.
    options.observer = [observers = observers_](Span& span, const lib::http::ClientRequest& r) {
      span.SetTag("span.kind", "client");
      setRequestTags(span, r.context);
      for (const auto& observe : *observers) observe(span, r);
    };
    auto client = std::make_shared<ClientTracer>(std::move(tracer), std::move(options));
    request.context = request.context.WithValue(kClientTracerKey, client);
    return client;
  }

  lib::http::RoundTripperPtr next_;
  // Shared with the client tracers of calls, which may outlive this transport.
  std::shared_ptr<const std::vector<SpanObserver>> observers_;
  std::shared_ptr<Tracer> tracer_;  // null: the process-wide tracer of each call
};

}  // namespace

namespace detail {

std::string_view URLHost(std::string_view url) {
  const size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

}  // namespace detail

std::shared_ptr<lib::http::RoundTripper> NewRoundTripper(lib::http::RoundTripperPtr base,
                                                         std::vector<SpanObserver> observers,
                                                         std::shared_ptr<Tracer> tracer) {
  // TracingTransport has to be the inner one, since it looks for the ClientTracer that
  // roundTripper puts into the context.
  return std::make_shared<roundTripper>(std::make_shared<TracingTransport>(std::move(base)), std::move(observers),
                                        std::move(tracer));
}

std::shared_ptr<lib::http::RoundTripper> NewRoundTripper(lib::http::RoundTripperPtr base,
                                                         std::vector<SpanObserver> observers) {
  return NewRoundTripper(std::move(base), std::move(observers), nullptr);
}

}  // namespace lib::observability::tracing
