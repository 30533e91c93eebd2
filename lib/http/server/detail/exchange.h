// One request between its connection (I/O side) and the worker running its
// handler. The worker reads the body and sends the answer in parts through
// the Exchange; the connection, whatever its protocol, implements Stream and
// reports back. Handlers see only lib::http's Request and ResponseWriter, so
// a new protocol needs a new Stream, nothing else.
// Thread-safe: worker-side calls come from one worker thread, connection-side
// calls from the connection's strand; shared state is guarded by mu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/result.h"
#include "lib/http/headers.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"

namespace lib::http::server::detail {

// Whether an answer header name may be sent: not empty, and no control
// character, blank or colon (either protocol drops the field otherwise).
inline bool ValidAnswerHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

// Appends an answer header value with CR, LF and NUL made blanks, so that
// the value cannot end its field or add another.
inline void AppendAnswerHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

// The answer's status line and header fields, sent with its first part.
struct ResponseHead {
  int status = 200;
  Headers headers;
  // Known length of the body; none: the protocol frames it (chunks).
  std::optional<uint64_t> content_length;
  // False for HEAD requests and 204/304 answers.
  bool body_allowed = true;
};

// Bytes kept free at the front of every part's buffer, where the protocol
// writes its framing (a chunk size line) without copying the body.
inline constexpr size_t kPartHeadroom = 16;

// A piece of the answer; the first carries the head, the last ends it. The
// body bytes of data start after kPartHeadroom bytes of room.
struct ResponsePart {
  std::optional<ResponseHead> head;
  std::string data;
  bool last = false;

  std::string_view body() const { return std::string_view(data).substr(kPartHeadroom); }
};

// The connection side of one request. Calls come from the worker and return
// at once; the work happens on the connection's strand, except that a
// connection may write a small whole answer on the calling thread when it
// can do so without waiting.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to max more body bytes; answered by Exchange::BodyArrived or by
  // Exchange::Close.
  virtual void ReadBody(size_t max) = 0;
  // Sends a part; Exchange::PartWritten follows once it is written.
  virtual void Send(ResponsePart part) = 0;
  // Ends the connection without completing the answer.
  virtual void Abort() = 0;
};

// What the response writer collects before handing a part over.
inline constexpr size_t kResponseChunkSize = 64 * 1024;
// Bytes of answers a connection may hold queued, over all its requests; a
// worker sending more waits (the answers' backpressure).
inline constexpr int64_t kConnectionSendBudget = 1024 * 1024;
// Written part buffers an exchange keeps for reuse.
inline constexpr size_t kSpareBuffers = 4;

// The queued answer bytes of one connection, shared by its exchanges.
// Thread-safe.
class SendBudget {
 public:
  // Blocks while the budget is used up and stop() is false; false when
  // stop() ended the wait.
  template <class Stop>
  bool Take(int64_t bytes, Stop stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queued_ < kConnectionSendBudget || stop(); });
    if (stop()) return false;
    queued_ += bytes;
    return true;
  }
  void Give(int64_t bytes) {
    std::lock_guard lock(mu_);
    queued_ -= bytes;
    cv_.notify_all();
  }
  // Wakes waiters to look at their stop condition again.
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t queued_ = 0;  // guarded by mu_
};

class Exchange {
 public:
  // buffered counts the bytes of parts in flight, for the whole server;
  // budget those of the connection.
  Exchange(std::shared_ptr<Stream> stream, Context ctx, CancelFunc cancel, std::atomic<int64_t>* buffered,
           std::shared_ptr<SendBudget> budget);
  ~Exchange();

  const Context& context() const { return ctx_; }

  // Worker side.
  // Blocks until body bytes arrive; 0 at the end of the body.
  Result<size_t> ReadBody(char* buf, size_t n);
  // Blocks while the connection's send budget is used up; ErrClientClosed
  // (or a wrapped form) once the connection is gone.
  Error Send(ResponsePart part);
  void Abort();
  // The request is over: its context is cancelled and the stream let go.
  void Done();
  // A part buffer holding just the headroom: one of a written part, else a
  // new one.
  std::string TakeBuffer();

  // Connection side.
  void BodyArrived(std::string_view data, bool end);
  // data is the written part's buffer, kept for the next parts; body_bytes
  // the part's body size as it was sent.
  void PartWritten(std::string data, size_t body_bytes);
  // The connection is gone: the request's context is cancelled and waits
  // end with why.
  void Close(Error why);
  // Cheap: one atomic load.
  bool Closed() const { return closed_flag_.load(std::memory_order_acquire); }
  // Why the connection is gone; empty while it is not.
  Error CloseError() const;

 private:
  std::shared_ptr<Stream> stream_;  // reset by Done; guarded by mu_
  const Context ctx_;
  const CancelFunc cancel_;
  std::atomic<int64_t>* const buffered_;
  const std::shared_ptr<SendBudget> budget_;
  std::atomic<bool> closed_flag_{false};  // set with closed_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string body_;           // guarded by mu_
  size_t body_pos_ = 0;        // guarded by mu_
  bool body_pending_ = false;  // guarded by mu_
  bool body_end_ = false;      // guarded by mu_
  int64_t in_flight_bytes_ = 0;  // guarded by mu_
  Error closed_;               // guarded by mu_
  std::vector<std::string> spare_;  // guarded by mu_
};

// The server's ResponseWriter: collects up to kResponseChunkSize bytes and
// hands them to the exchange. An answer that ends within its first chunk
// gets a Content-Length; a longer one without a declared length is framed
// by the protocol.
// Not thread-safe: used by the worker running the handler.
class ServerResponseWriter : public ResponseWriter {
 public:
  ServerResponseWriter(Exchange& exchange, bool head_request) : ex_(exchange), head_request_(head_request) {}

  Headers& Header() override { return pending_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  bool Started() const override { return status_ != 0; }
  void Abort() override;

  // Completes the answer after the handler returned.
  void Finish();

 private:
  Error sendBuffered(bool last);

  Exchange& ex_;
  const bool head_request_;
  Headers pending_;
  Headers sent_;
  int status_ = 0;
  bool body_allowed_ = true;
  bool head_sent_ = false;
  bool aborted_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  Error failed_;
};

// The request body as handlers read it.
class ExchangeBody : public BodyReader {
 public:
  explicit ExchangeBody(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  Result<size_t> Read(char* buf, size_t n) override { return ex_->ReadBody(buf, n); }

 private:
  std::shared_ptr<Exchange> ex_;
};

// Runs handler for req on the calling (worker) thread, completes the answer,
// and ends the exchange. Exceptions escaping the handler are logged and
// answered 500, or end the connection when the answer had begun.
void RunHandler(const HandlerFunc& handler, Request& req, const std::shared_ptr<Exchange>& ex);

// A request as its connection read it, and the exchange it is answered
// through.
struct ServedRequest {
  std::shared_ptr<Request> request;
  std::shared_ptr<Exchange> exchange;
};

// The handler's request, its target made canonical and its body read
// through its exchange on stream, under a context of its own.
ServedRequest NewServedRequest(std::shared_ptr<Stream> stream, std::string method, std::string_view target,
                               Headers headers, std::string remote_addr, std::atomic<int64_t>* buffered,
                               std::shared_ptr<SendBudget> budget);

}  // namespace lib::http::server::detail
