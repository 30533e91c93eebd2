/*
 * Turns the error a producer returns into an exception that carries it as its cause.
 */
#include "restapi/operations/responders.h"

namespace restapi::operations {

void ProduceOrAbort(lib::http::ResponseWriter& w, const Producer& producer, const lib::json::Value& payload) {
  if (lib::Error err = producer.Produce(w, payload)) throw ProducerAbort(std::move(err));
}

}  // namespace restapi::operations
