#include "restapi/operations/media.h"

#include <string>

#include "ambry/errors/runtime_failures.h"

namespace restapi::operations {
namespace {

class csvConsumerStub : public Consumer {
 public:
  lib::Error Consume(BufferedBody&, lib::json::Value&) const override {
    return lib::Error::Make<ambry::errors::APIFailure>(501, "csv consumer has not yet been implemented");
  }
};

class jsonProducer : public Producer {
 public:
  lib::Error Produce(ambry::errors::ResponseWriter& w, const lib::json::Value& payload) const override {
    std::string out;
    lib::json::Write(out, payload, lib::json::Escape::kApi);
    out += '\n';
    return w.Write(out);
  }
};

}  // namespace

ConsumerPtr NewJSONConsumer() { return std::make_shared<JSONConsumer>(); }
ConsumerPtr NewCsvConsumerStub() { return std::make_shared<csvConsumerStub>(); }
ProducerPtr NewJSONProducer() { return std::make_shared<jsonProducer>(); }

}  // namespace restapi::operations
