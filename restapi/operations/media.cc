/*
 * Creates the JSON reader and writer and a CSV reader that answers with a 501 failure, each call
 * returning a new shared object.
 */
#include "restapi/operations/media.h"

#include <string>

#include "ambry/errors/runtime_failures.h"
#include "restapi/operations/json_producer.h"

namespace restapi::operations {
namespace {

class csvConsumerStub : public Consumer {
 public:
  // The parameters are unnamed because neither is used; the target value stays as it was.
  lib::Error Consume(BufferedBody&, lib::json::Value&) const override {
    return lib::Error::Make<ambry::errors::APIFailure>(501, "csv consumer has not yet been implemented");
  }
};

}  // namespace

ConsumerPtr NewJSONConsumer() { return std::make_shared<JSONConsumer>(); }
ConsumerPtr NewCsvConsumerStub() { return std::make_shared<csvConsumerStub>(); }
ProducerPtr NewJSONProducer() { return std::make_shared<JSONProducer>(); }

}  // namespace restapi::operations
