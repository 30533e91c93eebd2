/*
 * Connects a blocking request handler with the stream that carries its connection. The handler
 * pulls request bytes through ReadBody, which asks the stream and sleeps until BodyArrived or
 * Close wakes it. Answer bytes collect in ServerResponseWriter's buffer, go out as parts through
 * Send, and are charged to a shared budget until PartWritten returns the charge and perhaps the
 * buffer. RunHandler drives one request from handler call to Finish and Done. The mutex guards the
 * state that the handler's and the stream's threads share, and calls into the stream, the budget
 * and the cancel function are made outside it.
 */
#include "lib/http/server/detail/exchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/context/io_thread.h"
#include "lib/http/canonical_path.h"
#include "lib/http/errors.h"
#include "lib/observability/logging/logger.h"
#include "lib/observability/logging/panic.h"

namespace lib::http::server::detail {

namespace logging = lib::observability::logging;

// The counter behind buffered is not owned and is still used in the destructor, so it must outlive
// the exchange. Close, Done and the destructor each call cancel, which therefore has to tolerate
// repeats.
Exchange::Exchange(std::shared_ptr<Stream> stream, Context ctx, CancelFunc cancel, std::atomic<int64_t>* buffered,
                   std::shared_ptr<SendBudget> budget)
    : stream_(std::move(stream)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      buffered_(buffered),
      budget_(std::move(budget)) {}

Exchange::~Exchange() {
  cancel_();
  // What is left here belongs to parts that never reached PartWritten, such as those a closing
  // connection dropped.
  buffered_->fetch_sub(in_flight_bytes_, std::memory_order_relaxed);
  if (in_flight_bytes_ != 0) budget_->Give(in_flight_bytes_);
}

Result<size_t> Exchange::ReadBody(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  AssertMayBlock("body read");
  std::unique_lock lock(mu_);
  // Bytes that already arrived are handed out even after a close; the close reason is returned
  // only when more would have to be fetched.
  if (body_pos_ == body_.size() && !body_end_) {
    if (closed_) return closed_;
    if (stream_ == nullptr) return ErrClientClosed();
    body_pending_ = true;
    std::shared_ptr<Stream> stream = stream_;
    lock.unlock();
    stream->ReadBody(std::min(n, kResponseChunkSize));
    lock.lock();
    cv_.wait(lock, [&] { return !body_pending_ || closed_; });
    // If the body arrived and the exchange closed before this thread woke, the bytes win. Zero
    // returned for a nonzero n means the body has ended.
    if (body_pending_) return closed_;
  }
  const size_t k = std::min(n, body_.size() - body_pos_);
  std::memcpy(buf, body_.data() + body_pos_, k);
  body_pos_ += k;
  return k;
}

Error Exchange::Send(ResponsePart part) {
  AssertMayBlock("response backpressure");
  const auto bytes = static_cast<int64_t>(part.body().size());
  // Taken before mu_ is locked: PartWritten and Close, which end this wait, both need that mutex.
  if (!budget_->Take(bytes, [this] { return Closed(); })) return CloseError();
  std::unique_lock lock(mu_);
  if (closed_ || stream_ == nullptr) {
    lock.unlock();
    // These bytes are not yet in in_flight_bytes_, so the destructor would not return them.
    budget_->Give(bytes);
    return closed_ ? CloseError() : ErrClientClosed();
  }
  in_flight_bytes_ += bytes;
  buffered_->fetch_add(bytes, std::memory_order_relaxed);
  std::shared_ptr<Stream> stream = stream_;
  // The stream may write the part at once and call PartWritten on this same thread, which locks
  // mu_ again. For the same reason the bytes are counted before the call.
  lock.unlock();
  stream->Send(std::move(part));
  return Error();
}

void Exchange::Abort() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  if (stream) stream->Abort();
}

// The connection and its exchange hold shared pointers to each other, and this breaks the cycle.
// Dropping the last reference under the lock could deadlock, since the connection's destructor may
// call Close.
void Exchange::Done() {
  cancel_();
  std::shared_ptr<Stream> stream;
  std::lock_guard lock(mu_);
  stream.swap(stream_);  // released after the lock
}

// Replaces the buffer instead of appending, which fits because ReadBody asks for more only once
// everything is consumed. It may also come unasked before the handler runs: empty data with end
// set makes the first read return 0.
void Exchange::BodyArrived(std::string_view data, bool end) {
  std::lock_guard lock(mu_);
  body_.assign(data);
  body_pos_ = 0;
  body_end_ = end;
  body_pending_ = false;
  cv_.notify_all();
}

void Exchange::PartWritten(std::string data, size_t body_bytes) {
  const auto bytes = static_cast<int64_t>(body_bytes);
  {
    std::lock_guard lock(mu_);
    in_flight_bytes_ -= bytes;
    buffered_->fetch_sub(bytes, std::memory_order_relaxed);
    if (data.capacity() >= kResponseChunkSize && spare_.size() < kSpareBuffers) {
      data.clear();
      spare_.push_back(std::move(data));
    }
  }
  budget_->Give(bytes);
}

std::string Exchange::TakeBuffer() {
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      std::string b = std::move(spare_.back());
      spare_.pop_back();
      // The headroom leaves space for framing in front of the body: a 300-byte chunk gets
      // "12c\r\n" in its last five bytes.
      b.assign(kPartHeadroom, '\0');
      return b;
    }
  }
  return std::string(kPartHeadroom, '\0');  // small answers need no chunk-sized buffer
}

void Exchange::Close(Error why) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The first reason stays. An empty one is replaced because closed_ doubles as the test for
    // being closed.
    closed_ = why ? std::move(why) : ErrClientClosed();
    closed_flag_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  // Comes after the flag is set, so that a sender woken in Take finds the exchange closed.
  budget_->Wake();
  // Outside the lock: cancellation runs the context's callbacks.
  cancel_();
}

Error Exchange::CloseError() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

std::optional<uint64_t> parseLength(std::string_view v) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be digits that fit 64 bits: "12" gives 12, while "12 ", "+12" and an
  // empty value give nothing.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

const Error& errContentLength() {
  static const Error err = errors::New("http: wrote more than the declared Content-Length");
  return err;
}

}  // namespace

void ServerResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  // Interim answers are the server's business (100 Continue).
  status_ = status >= 200 && status <= 999 ? status : 500;
  // A copy, so later changes to pending_ do not reach this answer.
  sent_ = pending_;
  body_allowed_ = !head_request_ && status_ != 204 && status_ != 304;
  if (sent_.Has("Content-Length")) {
    declared_ = parseLength(sent_.Get("Content-Length"));
    if (!declared_) sent_.Del("Content-Length");  // framed by the protocol instead
  }
  buf_ = ex_.TakeBuffer();
}

Error ServerResponseWriter::Write(std::string_view data) {
  if (failed_) return failed_;
  if (status_ == 0) WriteHeader(200);
  if (aborted_) return ErrClientClosed();
  if (ex_.Closed()) {
    failed_ = ex_.CloseError();
    return failed_;
  }
  if (!body_allowed_) {
    if (head_request_) written_ += data.size();  // the length a GET would have
    return Error();
  }
  // An oversized write is refused whole: with 10 declared and 8 written, 3 more bytes fail and
  // written_ stays 8, so Finish later aborts the answer as short.
  if (declared_ && written_ + data.size() > *declared_) return errContentLength();
  written_ += data.size();
  while (!data.empty()) {
    constexpr size_t kFull = kPartHeadroom + kResponseChunkSize + kPartHeadroom;  // framing after it too
    // Capacity grows by at least doubling up to kFull, so small answers stay small and a full
    // chunk can take its trailing framing without another allocation.
    if (buf_.size() + data.size() > buf_.capacity() && buf_.capacity() < kFull) {
      buf_.reserve(std::min(kFull, std::max(2 * buf_.capacity(), buf_.size() + data.size())));
    }
    const size_t take = std::min(data.size(), kPartHeadroom + kResponseChunkSize - buf_.size());
    buf_.append(data.data(), take);
    data.remove_prefix(take);
    if (buf_.size() == kPartHeadroom + kResponseChunkSize) {
      if (Error err = sendBuffered(false)) return err;
    }
  }
  return Error();
}

Error ServerResponseWriter::Flush() {
  if (failed_) return failed_;
  if (status_ == 0) WriteHeader(200);
  if (aborted_) return ErrClientClosed();
  // With the head gone and only headroom in the buffer, there is nothing to send.
  if (head_sent_ && buf_.size() == kPartHeadroom) return Error();
  return sendBuffered(false);
}

void ServerResponseWriter::Abort() {
  aborted_ = true;
  ex_.Abort();
}

void ServerResponseWriter::Finish() {
  if (aborted_) return;
  if (status_ == 0) WriteHeader(200);
  if (failed_) return;
  if (declared_ && body_allowed_ && written_ < *declared_) {
    // The answer cannot be completed as declared.
    (void)sendBuffered(false);
    ex_.Abort();
    return;
  }
  (void)sendBuffered(true);
}

// The head travels with the first part. If that part is also the last, the length is known without
// a declaration: writes of 120 and 80 bytes followed by Finish give 200. An earlier Flush or a
// full chunk leaves the length unset.
Error ServerResponseWriter::sendBuffered(bool last) {
  ResponsePart part;
  if (!head_sent_) {
    ResponseHead head;
    head.status = status_;
    head.headers = std::move(sent_);
    head.body_allowed = body_allowed_;
    if (declared_) {
      head.content_length = declared_;
    } else if (last) {
      head.content_length = written_;  // the whole body is in this part
    }
    part.head = std::move(head);
    head_sent_ = true;
  }
  if (buf_.size() < kPartHeadroom) buf_.assign(kPartHeadroom, '\0');  // nothing written
  part.data = std::move(buf_);
  buf_ = last ? std::string() : ex_.TakeBuffer();
  part.last = last;
  if (Error err = ex_.Send(std::move(part))) {
    failed_ = err;
    return err;
  }
  return Error();
}

void RunHandler(const HandlerFunc& handler, Request& req, const std::shared_ptr<Exchange>& ex) {
  ServerResponseWriter w(*ex, req.method == "HEAD");
  try {
    handler(w, req);
  } catch (...) {
    if (Error err = logging::panicError(std::current_exception())) {
      logging::globalLogger().Error(err, "http: handler raised an exception");
    }
    // Once the answer has begun it can no longer be turned into a 500, so the stream is aborted
    // and Finish below does nothing.
    if (w.Started()) {
      w.Abort();
    } else {
      // Drops headers the handler had set for the answer it did not complete.
      w.Header() = Headers();
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(500);
      (void)w.Write(logging::kPanicResponseBody);
    }
  }
  w.Finish();
  ex->Done();
}

ServedRequest NewServedRequest(std::shared_ptr<Stream> stream, std::string method, std::string_view target,
                               Headers headers, std::string remote_addr, std::atomic<int64_t>* buffered,
                               std::shared_ptr<SendBudget> budget) {
  auto req = std::make_shared<Request>();
  req->method = std::move(method);
  req->target = CanonicalTarget(target);
  req->headers = std::move(headers);
  req->remote_addr = std::move(remote_addr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The request keeps its own copy before ctx is moved into the exchange, so closing the exchange
  // cancels the context the handler sees.
  req->context = ctx;
  auto ex = std::make_shared<Exchange>(std::move(stream), std::move(ctx), std::move(cancel), buffered,
                                       std::move(budget));
  req->body = std::make_shared<ExchangeBody>(ex);
  return {std::move(req), std::move(ex)};
}

}  // namespace lib::http::server::detail
