#include "ambry/errors/responder.h"

#include "lib/http/errors.h"
#include "lib/http/response_sink.h"
#include "lib/json/stream_writer.h"
#include "lib/observability/logging/logger.h"

namespace ambry::errors {

namespace {
// Most answers fit; longer ones go out in pieces of this size.
constexpr size_t kProducerBuffer = 16 * 1024;
}  // namespace

lib::Error JSONProducer::Produce(ResponseWriter& w, const lib::json::Value& payload) const {
  lib::http::ResponseSink sink(w);
  lib::json::StreamWriter out(sink, lib::json::Escape::kApi, kProducerBuffer);
  out.Write(payload);
  out.Splice("\n");
  return out.Flush();
}

void DefaultResponder::WriteResponse(ResponseWriter& w, const Producer& producer) {
  w.WriteHeader(code_);
  if (payload_ == nullptr) return;
  if (lib::Error err = producer.Produce(w, payload_->ToJSON())) {
    // A client that went away is routine, not a fault of the producer.
    if (err.Is(lib::http::ErrClientClosed())) {
      lib::observability::logging::globalLogger().Debug("Client closed the connection before the answer was written",
                                                        "error", err);
      return;
    }
    throw ProducerFailure(err.Message());
  }
}

}  // namespace ambry::errors
