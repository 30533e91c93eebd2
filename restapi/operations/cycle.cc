/*
 * Frames the run of an operation: CheckRequest settles the body's media type and the answer's
 * format beforehand, and Respond or RespondError writes the answer. The two ends meet in
 * MatchedRoute, where the check leaves the consumer, the body's type and the negotiated format,
 * and the writers take the format from there. A write that fails after the answer has started ends
 * in an aborted connection, as the status can no longer change.
 */
#include "restapi/operations/cycle.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/errors/runtime_failures.h"
#include "ambry/errors/serve.h"
#include "lib/observability/logging/context.h"
#include "models/validation.h"
#include "restapi/operations/buffered_body.h"
#include "restapi/operations/failures.h"
#include "restapi/operations/media_type.h"

namespace restapi::operations {
namespace {

namespace logging = lib::observability::logging;

// A Content-Length header decides alone: 12 means a body; 0, -1, 12x or a number too large for 64
// bits mean none. Without the header the buffered body is peeked at, and an empty one or a failed
// read counts as none.
bool hasBody(lib::http::Request& r) {
  if (r.headers.Has("Content-Length")) {
    const std::string_view text = r.headers.Get("Content-Length");
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc() && ptr == text.data() + text.size() && n > 0;
  }
  if (r.body == nullptr) return false;
  lib::Result<std::string_view> ahead = Buffered(r).Peek();
  return ahead.ok() && !ahead->empty();
}

std::string joined(const std::vector<std::string_view>& values) {
  std::string out;
  for (std::string_view v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Reuses the format settled by CheckRequest. Without one it negotiates against the route's offers;
// the result may then be empty, and setContentType falls back to application/json.
std::string answerFormat(const lib::http::Request& r, const MatchedRoute& m) {
  if (m.negotiated) return m.format;
  const std::vector<std::string_view> accept = r.headers.Values("Accept");
  return NegotiateContentType(accept, m.route->offers, "");
}

void setContentType(lib::http::ResponseWriter& w, const std::string& format) {
  w.Header().Set("Content-Type", format.empty() ? std::string_view("application/json") : std::string_view(format));
}

bool clientGone(const lib::http::Request& r, const lib::Error& err) {
  return r.context.Done() || err.Is(ambry::errors::ErrClientClosed);
}

// The answer began and cannot be finished: end the connection.
void abortAnswer(lib::http::ResponseWriter& w, const lib::http::Request& r, const MatchedRoute& m,
                 const lib::Error& err) {
  w.Abort();
  const logging::Logger logger = logging::From(r.context);
  const std::string& op = m.route->operation->id;
  if (clientGone(r, err)) {
    logger.Debug("Client went away while the response was written", "operation", op, "error", err.Message());
  } else {
    logger.Error(err, "Unable to write the response, connection aborted", "operation", op);
  }
}

// Keeps the original error where there is one, so that clientGone can still recognise
// ErrClientClosed; other failures only carry their text.
lib::Error causeOf(const ambry::errors::ProducerFailure& f) {
  if (const auto* a = dynamic_cast<const ProducerAbort*>(&f)) return a->cause();
  return lib::errors::New(f.what());
}

const Producer& producerFor(const MatchedRoute& m, const std::string& format) {
  const Producer* p = m.route->ProducerFor(format);
  if (p == nullptr) throw std::logic_error("can't find a producer for " + format);
  return *p;
}

void writeWithoutResponder(lib::http::ResponseWriter& w, const lib::http::Request& r, const MatchedRoute& m,
                           const std::string& format) {
  const ResponseInfo* lowest = nullptr;
  // Picks the lowest declared 2xx status: of 204 and 201, 201 is used.
  for (const ResponseInfo& info : m.route->operation->responses) {
    if (info.status >= 200 && info.status < 300 && (lowest == nullptr || info.status < lowest->status)) lowest = &info;
  }
  if (lowest == nullptr) {
    RespondError(w, r, m, lib::Error::Make<ambry::errors::APIFailure>(500, "can't produce response"));
    return;
  }
  if (lowest->status == 204) {
    // Respond has already set a Content-Type; a 204 has no body, so the header is removed before
    // the status goes out.
    w.Header().Del("Content-Type");
    w.WriteHeader(204);
    return;
  }
  // Looked up before the status is written, so a missing producer throws while another answer is
  // still possible.
  const Producer& producer = producerFor(m, format);
  w.WriteHeader(lowest->status);
  if (lib::Error err = producer.Produce(w, lib::json::Value())) abortAnswer(w, r, m, err);
}

}  // namespace

lib::Error CheckRequest(lib::http::Request& r, MatchedRoute& m) {
  const OperationInfo& op = *m.route->operation;
  std::vector<lib::Error> failures;
  m.has_body = hasBody(r);
  if (m.has_body) {
    std::string_view content_type = r.headers.Get("Content-Type");
    // A body without a declared type is taken as raw bytes and passes only if the operation
    // accepts that type.
    if (content_type.empty()) content_type = "application/octet-stream";
    lib::Result<std::string> media_type = ParseMediaType(content_type);
    if (!media_type.ok()) {
      failures.push_back(ParseError("Content-Type", "header", content_type, media_type.error()));
    } else if (!MediaTypeAccepted(*media_type, op.consumes)) {
      failures.push_back(UnsupportedMediaType(*media_type, op.consumes));
    } else if (const Consumer* consumer = m.route->ConsumerFor(*media_type); consumer == nullptr) {
      failures.push_back(lib::Error::Make<ambry::errors::APIFailure>(500, "no consumer registered for " + *media_type));
    } else {
      m.consumer = consumer;
      m.body_media_type = std::move(*media_type);
    }
  }
  // Accept is looked at only if the body passed, so the list holds at most one failure.
  if (failures.empty()) {
    const std::vector<std::string_view> accept = r.headers.Values("Accept");
    // With a body, its own type is the fallback; without one it is the any-type wildcard if the
    // operation declares no formats, and otherwise empty. The view may point into
    // m.body_media_type, which must stay unchanged until the negotiation returns.
    const std::string_view fallback = m.has_body            ? std::string_view(m.body_media_type)
                                      : op.produces.empty() ? std::string_view("*/*")
                                                            : std::string_view();
    std::string format = NegotiateContentType(accept, op.produces, fallback);
    if (format.empty()) {
      failures.push_back(NotAcceptable(joined(accept), op.produces));
    } else {
      m.format = std::move(format);
      m.negotiated = true;
    }
  }
  if (failures.empty()) return {};
  return lib::Error::Make<models::CompositeFailure>(std::move(failures));
}

void RespondError(lib::http::ResponseWriter& w, const lib::http::Request& r, const MatchedRoute& m,
                  const lib::Error& err) {
  setContentType(w, answerFormat(r, m));
  if (m.route->serve_error) {
    m.route->serve_error(w, r, err);
  } else {
    ambry::errors::ServeError(w, r, err);
  }
}

void Respond(lib::http::ResponseWriter& w, const lib::http::Request& r, const MatchedRoute& m, ResponderPtr responder) {
  const std::string format = answerFormat(r, m);
  setContentType(w, format);
  if (!responder) return writeWithoutResponder(w, r, m, format);
  const Producer& producer = producerFor(m, format);
  // Only a failed producer is caught here. Once the answer has started, cutting the connection is
  // what tells the client that the body is incomplete.
  try {
    responder->WriteResponse(w, producer);
  } catch (const ambry::errors::ProducerFailure& f) {
    // Nothing went out yet: the panic guard can still answer 500.
    if (!w.Started()) throw;
    abortAnswer(w, r, m, causeOf(f));
  }
}

}  // namespace restapi::operations
