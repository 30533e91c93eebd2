// A success answer written as a stream: its body function writes the JSON
// answer token by token (records as the raw text the database returned)
// while the store work runs. The status goes out with the writer's first
// chunk; a failure before that is answered with the operation's error
// responder, a failure after it aborts the connection (the cycle logs it),
// so a client never gets a complete-looking answer that lacks records.
// Not thread-safe: one per request.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/stream_writer.h"
#include "restapi/operations/responders.h"

namespace ambry::handlers {

class StreamedAnswer : public restapi::operations::Responder {
 public:
  using Body = std::function<lib::Error(lib::json::StreamWriter& w)>;
  using Failure = std::function<restapi::operations::ResponderPtr(const lib::Error& err)>;

  StreamedAnswer(int status, Body body, Failure fail, std::vector<std::pair<std::string, std::string>> headers = {})
      : status_(status), body_(std::move(body)), fail_(std::move(fail)), headers_(std::move(headers)) {}

  void WriteResponse(lib::http::ResponseWriter& w, const restapi::operations::Producer& producer) override;

  // Bytes handed to the writer per chunk (tests make it small).
  size_t chunk = lib::json::StreamWriter::kBufferSize;

 private:
  int status_;
  Body body_;
  Failure fail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace ambry::handlers
