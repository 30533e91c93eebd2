/*
 * Runs the body function against a buffering JSON writer whose sink holds back headers and status
 * until the first chunk arrives. That delay decides how an error ends: with nothing sent yet, the
 * failure responder writes its own answer to the same writer; otherwise ProducerAbort is thrown.
 */
#include "ambry/handlers/streamed_answer.h"

namespace ambry::handlers {
namespace {

// Sends the status with the first bytes.
class StartingSink : public lib::json::Sink {
 public:
  StartingSink(lib::http::ResponseWriter& w, int status, const std::vector<std::pair<std::string, std::string>>& headers)
      : w_(w), status_(status), headers_(headers) {}

  lib::Error Write(std::string_view data) override {
    start();
    return w_.Write(data);
  }
  void start() {
    if (started_) return;
    // Set before the write is tried, so a failing first write already counts as started and ends
    // in the abort.
    started_ = true;
    for (const auto& [name, value] : headers_) w_.Header().Set(name, value);
    w_.WriteHeader(status_);
  }
  bool started() const { return started_; }

 private:
  lib::http::ResponseWriter& w_;
  int status_;
  const std::vector<std::pair<std::string, std::string>>& headers_;
  bool started_ = false;
};

}  // namespace

void StreamedAnswer::WriteResponse(lib::http::ResponseWriter& w, const restapi::operations::Producer& producer) {
  StartingSink sink(w, status_, headers_);
  lib::json::StreamWriter json(sink, lib::json::Escape::kApi, chunk);
  lib::Error err = body_(json);
  // The body may return success although a write failed; the writer's own error catches that.
  if (!err) err = json.error();
  if (!err) {
    // The producer's line feed ends every JSON answer.
    json.Splice("\n");
    err = json.Flush();
  }
  if (!err) return;
  if (!sink.started()) {
    restapi::operations::ResponderPtr failure = fail_(err);
    failure->WriteResponse(w, producer);
    return;
  }
  throw restapi::operations::ProducerAbort(err);
}

}  // namespace ambry::handlers
