#include "ambry/errors/responder.h"

#include "lib/http/errors.h"
#include "lib/observability/logging/logger.h"

namespace ambry::errors {

lib::Error JSONProducer::Produce(ResponseWriter& w, const lib::json::Value& payload) const {
  return w.Write(lib::json::Serialize(payload, lib::json::Escape::kApi));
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
