#include "ambry/errors/responder.h"

namespace ambry::errors {

lib::Error JSONProducer::Produce(ResponseWriter& w, const lib::json::Value& payload) const {
  return w.Write(lib::json::Serialize(payload, lib::json::Escape::kApi));
}

void DefaultResponder::WriteResponse(ResponseWriter& w, const Producer& producer) {
  w.WriteHeader(code_);
  if (payload_ == nullptr) return;
  if (lib::Error err = producer.Produce(w, payload_->ToJSON())) throw ProducerFailure(err.Message());
}

}  // namespace ambry::errors
