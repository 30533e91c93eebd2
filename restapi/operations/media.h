// Media-type codecs of the API: a consumer reads a request body into a JSON
// value, a producer writes a value as the answer's body. The router's
// defaults live here; the composition root may replace them.
// Thread-safe: codecs keep no state.
#pragma once

#include "restapi/operations/json_consumer.h"

#include <memory>

#include "ambry/errors/response_writer.h"
#include "lib/errors/error.h"
#include "lib/http/request.h"
#include "lib/json/value.h"

namespace restapi::operations {

using Producer = ambry::errors::Producer;
using ConsumerPtr = std::shared_ptr<const Consumer>;
using ProducerPtr = std::shared_ptr<const Producer>;

// Reads the body as one JSON document.
ConsumerPtr NewJSONConsumer();
// Fails every call with 501 "csv consumer has not yet been implemented",
// without reading the body.
ConsumerPtr NewCsvConsumerStub();
// One JSON value ("<", ">" and "&" as they are) followed by a line feed.
ProducerPtr NewJSONProducer();

}  // namespace restapi::operations
