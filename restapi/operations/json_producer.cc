#include "restapi/operations/json_producer.h"

#include "lib/http/response_sink.h"
#include "lib/json/stream_writer.h"

namespace restapi::operations {

namespace {
// Most answers fit; longer ones go out in pieces of this size.
constexpr size_t kProducerBuffer = 16 * 1024;
}  // namespace

lib::Error JSONProducer::Produce(lib::http::ResponseWriter& w, const lib::json::Value& payload) const {
  lib::http::ResponseSink sink(w);
  lib::json::StreamWriter out(sink, lib::json::Escape::kApi, kProducerBuffer);
  out.Write(payload);
  out.Splice("\n");
  return out.Flush();
}

}  // namespace restapi::operations
