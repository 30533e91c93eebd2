// The API's JSON producer is the error layer's one producer
// (ambry/errors/response_writer.h): compact JSON, "<", ">" and "&" as they
// are, a line feed, streamed into the response writer.
// Thread-safe: keeps no state.
#pragma once

#include "ambry/errors/response_writer.h"

namespace restapi::operations {

using Producer = ambry::errors::Producer;
using JSONProducer = ambry::errors::JSONProducer;

}  // namespace restapi::operations
