// The response side of a request: status, headers, body writes and flush,
// in the order HTTP sends them. The server frame implements it over a
// Boost.Beast stream; ResponseRecorder keeps everything in memory for tests.
// Not thread-safe: one per request.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/http/headers.h"
#include "lib/http/request.h"

namespace lib::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status is written have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; writes the status 200 first when none was written.
  virtual Error Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client; does nothing when it cannot flush.
  virtual Error Flush() { return Error(); }
  // True once the status (and so possibly body bytes) went out.
  virtual bool Started() const = 0;
  // Ends the connection without completing the answer (used when a response
  // already begun cannot be finished).
  virtual void Abort() {}
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A handler wrapper (middleware): takes the next handler, returns a new one.
using Middleware = std::function<HandlerFunc(HandlerFunc)>;

// Records a response in memory.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return pending_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override {
    ++flushes_;
    return Error();
  }
  bool Started() const override { return status_ != 0; }
  void Abort() override { aborted_ = true; }

  int status() const { return status_ == 0 ? 200 : status_; }
  // Headers as they were when the status went out (or the pending ones).
  const Headers& headers() const { return status_ != 0 ? sent_ : pending_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  bool aborted() const { return aborted_; }

 private:
  Headers pending_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool aborted_ = false;
};

}  // namespace lib::http
