#include "lib/http/server/detail/http1_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "lib/http/errors.h"
#include "lib/http/server/detail/exchange.h"

namespace lib::http::server::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How long a closing connection waits for the client to read the answer and
// stop sending.
constexpr auto kLinger = std::chrono::seconds(1);
// Bytes read at a time while no request body is being read.
constexpr size_t kWatchRead = 4096;
// Room for body bytes read from the socket at a time (a TLS record).
constexpr size_t kBodyReadAhead = 16384;
// Body buffers up to this size stay with an idle connection.
constexpr size_t kKeptBody = 16384;
// Request body bytes read ahead of the handler; reading pauses while full.
constexpr size_t kBodyBuffer = 256 * 1024;
// Answers up to this size (head and body, one TLS record) may be written by
// the worker itself: an empty socket takes them without waiting.
constexpr size_t kDirectAnswer = 16384;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const Error& errReadTimeout() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http: read deadline exceeded");
  return err;
}
const Error& errWriteTimeout() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http: write deadline exceeded");
  return err;
}
const Error& errBodyTimeout() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http: request body too slow");
  return err;
}
const Error& errCut() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http: server shut down");
  return err;
}

void appendHex(std::string& out, size_t n) {
  char buf[20];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(buf + i, sizeof buf - i);
}

// One answer part as it goes on the wire: head, chunk framing and body in
// one buffer, so that it becomes as few TLS records as possible.
struct OutPart {
  std::string wire;   // when set, what is written
  std::string data;   // else data from offset; the part's own buffer, given back once written
  size_t offset = 0;
  size_t body_bytes = 0;  // of the exchange's part
  bool from_exchange = false;
  bool last = false;

  std::string_view bytes() const {
    return wire.empty() ? std::string_view(data).substr(offset) : std::string_view(wire);
  }
};

// Parses a request into our own fields (no limit per field beyond the
// header limit) and hands body bytes to the free end of the body buffer.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  // Where body bytes go; need_buffer once full.
  char* body_dst = nullptr;
  size_t body_cap = 0;
  size_t body_got = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str, int v,
                       error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(beast::string_view body, error_code& ec) {
    const size_t n = std::min(body.size(), body_cap - body_got);
    if (n == 0 && !body.empty()) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::memcpy(body_dst + body_got, body.data(), n);
    body_got += n;
    return n;
  }
};

class Http1Connection final : public Connection, public Stream, public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(ConnectionHost& host, std::unique_ptr<ServedStream> stream, Clock::time_point read_deadline,
                  std::string remote_addr)
      : host_(host),
        stream_(std::move(stream)),
        timer_(stream_->get_executor()),
        read_deadline_(read_deadline),
        remote_addr_(std::move(remote_addr)) {}

  ~Http1Connection() override {
    if (!closed_) {
      // Ended without close(), when the event loop went away.
      if (exchange_) exchange_->Close(ErrClientClosed());
      host_.Closed(this);
    }
  }

  void Start() override {
    onStrand([](Http1Connection& c) {
      c.stream_->SetNonBlocking();  // for the workers' direct answers
      c.state_ = State::kIdle;
      c.armRead(c.read_deadline_, errReadTimeout());
      c.watch();
    });
  }
  void BeginShutdown() override {
    onStrand([](Http1Connection& c) {
      c.shutting_down_ = true;
      if (c.state_ == State::kIdle) c.close(ErrClientClosed());
    });
  }
  void Cut() override {
    onStrand([](Http1Connection& c) { c.close(errCut()); });
  }

  void ReadBody(size_t max) override {
    onStrand([max](Http1Connection& c) { c.readBody(max); });
  }
  void Send(ResponsePart part) override {
    if (part.head && part.last && part.body().size() < kDirectAnswer && sendDirect(part)) return;
    onStrand([part = std::move(part)](Http1Connection& c) mutable { c.send(std::move(part)); });
  }
  void Abort() override {
    onStrand([](Http1Connection& c) { c.close(ErrClientClosed()); });
  }

 private:
  enum class State {
    kIdle,     // waiting for the next request
    kReading,  // reading a request header
    kActive,   // a request is being handled or answered
  };

  template <class F>
  void onStrand(F f) {
    asio::post(stream_->get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable {
      self->settleDirect();
      f(*self);
    });
  }

  // Direct answers. An answer that is one small part is written by the
  // worker that made it, with no trip through this connection's event loop,
  // when the strand left the way open: the request read whole, nothing
  // queued, being written or held unread, and the client watched by a bare
  // readiness wait on the socket instead of a read. While the way is open
  // the strand leaves the stream and the request's state to the worker;
  // every strand step first closes it (settleDirect) and finishes the
  // request when the worker answered it, so the next request, the timer or
  // the client's departure completes the answer's bookkeeping.
  bool quiet() {
    return state_ == State::kActive && exchange_ && !pending_ && parser_->is_done() && !closed_ && !closing_ &&
           !writing_ && out_.empty() && !watching_ && !filling_ && !own_answer_ && !answer_started_ &&
           !shutting_down_ && buffer_.size() == 0 && !stream_->HoldsInput();
  }

  // On the strand: opens the way when the connection is quiet; true if so.
  bool openDirect() {
    if (!quiet()) return false;
    watchReady();
    {
      std::lock_guard lock(direct_mu_);
      direct_open_ = true;
    }
    settle_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(IdleTimeout(host_));
    settle_on_ = true;
    deadlineChanged();
    return true;
  }

  // On the strand, first in every step: closes the way, and ends the
  // request the worker answered (or the connection, when its write failed).
  // readable: the socket has bytes (or its end) for the next request.
  void settleDirect(bool readable = false) {
    bool done = false;
    bool failed = false;
    Clock::time_point at;
    {
      std::lock_guard lock(direct_mu_);
      direct_open_ = false;
      done = std::exchange(direct_done_, false);
      failed = std::exchange(direct_failed_, false);
      at = direct_at_;
    }
    if (failed) {
      close(ErrClientClosed());
    } else if (done && !closed_) {
      responseDone(at, readable);
    }
  }

  // On the worker: writes the answer when the way is open; false to send
  // it through the strand instead.
  bool sendDirect(ResponsePart& part) {
    std::lock_guard lock(direct_mu_);
    if (!direct_open_) return false;
    direct_open_ = false;
    if (!stream_->SendQueueEmpty()) return false;
    std::string wire = takeWire();
    formatHead(*part.head, wire);
    if (chunked_ || close_after_ || wire.size() + part.body().size() > kDirectAnswer) {
      // The strand frames the answer again.
      spare_wire_ = std::move(wire);
      return false;
    }
    answer_started_ = true;
    wire += part.body();
    error_code ec;
    const size_t n = stream_->WriteNow(wire, ec);
    direct_at_ = Clock::now();
    if (ec || n != wire.size()) {
      // Part of the answer may be on the wire: the connection ends.
      direct_failed_ = true;
      asio::post(stream_->get_executor(), [self = shared_from_this()] { self->settleDirect(); });
      return true;
    }
    direct_done_ = true;
    spare_wire_ = std::move(wire);
    const size_t body = part.body().size();
    exchange_->PartWritten(std::move(part.data), body);
    return true;
  }

  // Waits for the socket to become readable while a request is answered:
  // the client's next request, its TLS close or its end.
  void watchReady() {
    if (ready_waiting_) return;
    ready_waiting_ = true;
    stream_->WithSocket([this](auto& s) {
      s.async_wait(asio::socket_base::wait_read,
                   [self = shared_from_this()](const error_code& ec) { self->onReady(ec); });
    });
  }

  void onReady(const error_code& ec) {
    ready_waiting_ = false;
    settleDirect(!ec);
    if (closed_ || closing_) return;
    if (ec) {
      close(ErrClientClosed());
      return;
    }
    // Still answering: a read sees what came, as when no answer is direct.
    if (state_ == State::kActive && exchange_ && parser_->is_done() && !filling_) watch();
  }


  // Deadlines: one timer serves the read and the write deadline, and the
  // look at a direct answer (settle_at_). Moving a deadline later does not
  // touch the timer: when it fires early it waits again for the deadline
  // then in force. Only a deadline earlier than the timer's expiry re-arms
  // it, so a request usually costs no timer calls.
  void armRead(Clock::time_point at, Error why) {
    read_at_ = at;
    read_err_ = std::move(why);
    read_on_ = true;
    deadlineChanged();
  }
  void disarmRead() { read_on_ = false; }
  void armWrite(Clock::time_point at) {
    write_at_ = at;
    write_on_ = true;
    deadlineChanged();
  }
  void disarmWrite() { write_on_ = false; }

  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> next;
    if (read_on_) next = read_at_;
    if (write_on_ && (!next || write_at_ < *next)) next = write_at_;
    if (settle_on_ && (!next || settle_at_ < *next)) next = settle_at_;
    return next;
  }
  void deadlineChanged() {
    const std::optional<Clock::time_point> next = nextDeadline();
    if (!next || (timer_waiting_ && timer_.expiry() <= *next)) return;
    startTimer(*next);
  }
  void startTimer(Clock::time_point at) {
    timer_.expires_at(at);  // a wait in progress ends with operation_aborted
    const uint64_t id = ++timer_wait_;
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this(), id](const error_code&) {
      if (id != self->timer_wait_ || self->closed_) return;
      self->timer_waiting_ = false;
      self->onTimer();
    });
  }
  void onTimer() {
    // A direct answer of a quiet client ends its request here, in time for
    // the idle deadline; a handler still running gets the way back.
    settleDirect();
    if (closed_) return;
    const Clock::time_point now = Clock::now();
    if (settle_on_ && now >= settle_at_) {
      settle_on_ = false;
      openDirect();
    }
    if (read_on_ && now >= read_at_) {
      if (filling_ && (read_err_.Is(errBodyTimeout()) || pending_)) {
        answerTimeout(read_err_);
        return;
      }
      close(read_err_);
      return;
    }
    if (write_on_ && now >= write_at_) {
      close(errWriteTimeout());
      return;
    }
    if (const std::optional<Clock::time_point> next = nextDeadline()) startTimer(*next);
  }

  void readHeader() {
    if (closed_ || closing_) return;
    disarmRead();
    state_ = State::kReading;
    parser_.emplace();
    body_head_ = body_tail_ = 0;
    body_want_ = 0;
    parser_->header_limit(static_cast<uint32_t>(host_.limits().max_header_size));
    parser_->body_limit(boost::none);
    if (!first_request_) read_deadline_ = Clock::now() + host_.limits().read_timeout;
    first_request_ = false;
    armRead(read_deadline_, errReadTimeout());
    bhttp::async_read_header(*stream_, buffer_, *parser_,
                             [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (closed_) return;
    disarmRead();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        sendPlain(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        sendPlain(400, "400 Bad Request");
      } else {
        close(ErrClientClosed());
      }
      return;
    }
    state_ = State::kActive;
    RequestParser& p = *parser_;
    keep_alive_ = p.keep_alive() && host_.KeepAlive();
    http10_ = p.version < 11;
    close_after_ = false;
    continue_pending_ = !http10_ && !p.is_done() && EqualFold(p.headers.Get("Expect"), "100-continue");
    armWrite(Clock::now() + std::chrono::duration_cast<Clock::duration>(host_.limits().write_timeout));

    auto [req, ex] = NewServedRequest(shared_from_this(), std::move(p.method), p.target, std::move(p.headers),
                                      remote_addr_, host_.buffered_bytes(), budget_);
    // No body: the handler's reads end at once, without a trip to this loop.
    if (p.is_done()) ex->BodyArrived({}, true);
    exchange_ = ex;
    answer_started_ = false;
    own_answer_ = false;
    body_waited_ = Clock::duration::zero();
    body_bytes_ = 0;
    // A small body is read here before a worker is taken: a client that
    // sends it slowly holds this connection only.
    const boost::optional<uint64_t> length = p.content_length();
    if (!p.is_done() && length && *length <= host_.limits().pre_read_body) {
      pending_ = req;
      if (continue_pending_) {
        continue_pending_ = false;
        OutPart c;
        c.wire = std::string(kContinue);
        queue(std::move(c));
      }
      fillBody();
      return;
    }
    admit(req);
  }

  // Hands the request to the worker pool, or answers 503.
  void admit(const std::shared_ptr<Request>& req) {
    std::shared_ptr<Exchange> ex = exchange_;
    const bool direct = openDirect();
    if (!AdmitRequest(host_, req, ex)) {
      settleDirect();
      exchange_.reset();
      ex->Done();
      sendBusy();
      return;
    }
    if (parser_->is_done()) {
      if (!direct) watch();
    } else if (!continue_pending_) {
      fillBody();
    }
  }

  // Ends the request in progress; one the pool never took is also let go.
  void dropExchange(const Error& why) {
    if (!exchange_) return;
    exchange_->Close(why);
    if (pending_) {
      exchange_->Done();
      pending_.reset();
    }
    exchange_.reset();
  }

  // The handler waits for up to max body bytes.
  void readBody(size_t max) {
    if (closed_ || exchange_ == nullptr) return;
    if (continue_pending_) {
      continue_pending_ = false;
      OutPart p;
      p.wire = std::string(kContinue);
      queue(std::move(p));
    }
    body_want_ = max;
    deliverBody();
    fillBody();
  }

  // Hands the waiting handler what the body buffer holds.
  void deliverBody() {
    if (body_want_ == 0 || exchange_ == nullptr) return;
    const size_t avail = body_tail_ - body_head_;
    // The parser runs ahead of onBody while a read is in flight.
    const bool end = !filling_ && parser_->is_done();
    if (avail == 0 && !end) return;
    const size_t n = std::min(body_want_, avail);
    body_want_ = 0;
    exchange_->BodyArrived(std::string_view(body_buf_.get() + body_head_, n), end && n == avail);
    body_head_ += n;
    // A read in flight writes at body_tail_: the buffer restarts after it.
    if (body_head_ == body_tail_ && !filling_) body_head_ = body_tail_ = 0;
  }

  // The body buffer holds the declared body, up to kBodyBuffer bytes; one
  // without a length gets the whole kBodyBuffer. It is not zero-filled, and
  // a small one is kept for the connection's next requests.
  void reserveBody() {
    const boost::optional<uint64_t> length = parser_->content_length();
    const size_t want = length ? static_cast<size_t>(std::min<uint64_t>(*length, kBodyBuffer)) : kBodyBuffer;
    if (body_cap_ >= want) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    if (body_tail_ > 0) std::memcpy(bigger.get(), body_buf_.get(), body_tail_);
    body_buf_ = std::move(bigger);
    body_cap_ = want;
  }

  // Reads body bytes into the buffer's free end, ahead of the handler.
  void fillBody() {
    if (closed_ || closing_ || filling_ || exchange_ == nullptr || parser_->is_done()) return;
    if (body_head_ == body_tail_) body_head_ = body_tail_ = 0;
    reserveBody();
    if (body_tail_ == body_cap_) {
      if (body_head_ == 0) return;  // full: the handler's reads resume it
      std::memmove(body_buf_.get(), body_buf_.get() + body_head_, body_tail_ - body_head_);
      body_tail_ -= body_head_;
      body_head_ = 0;
    }
    const Clock::time_point now = Clock::now();
    if (pending_ && now >= read_deadline_) {
      answerTimeout(errReadTimeout());
      return;
    }
    if (buffer_.capacity() < kBodyReadAhead) buffer_.reserve(kBodyReadAhead);
    parser_->body_dst = body_buf_.get() + body_tail_;
    parser_->body_cap = body_cap_ - body_tail_;
    parser_->body_got = 0;
    filling_ = true;
    fill_started_ = now;
    if (pending_) {
      armRead(read_deadline_, errReadTimeout());
    } else {
      armRead(now + std::chrono::duration_cast<Clock::duration>(host_.limits().body_idle_timeout), errBodyTimeout());
    }
    bhttp::async_read_some(*stream_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    filling_ = false;
    if (closed_) return;
    if (closing_) {
      startLinger();
      return;
    }
    disarmRead();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      close(ErrClientClosed());
      return;
    }
    body_tail_ += parser_->body_got;
    if (done_after_fill_) {
      done_after_fill_ = false;
      responseDone();
      return;
    }
    body_waited_ += Clock::now() - fill_started_;
    body_bytes_ += parser_->body_got;
    if (pending_) {
      if (!parser_->is_done()) {
        fillBody();
        return;
      }
      // The whole body is here: the handler reads it without waiting.
      exchange_->BodyArrived(std::string_view(body_buf_.get() + body_head_, body_tail_ - body_head_), true);
      body_head_ = body_tail_ = 0;
      std::shared_ptr<Request> req = std::move(pending_);
      admit(req);
      return;
    }
    if (!parser_->is_done() && tooSlow()) {
      answerTimeout(errBodyTimeout());
      return;
    }
    deliverBody();
    if (parser_->is_done()) {
      watch();
    } else {
      fillBody();
    }
  }

  // A read while no body is being read: it sees the client leave (which
  // cancels the request) and the first bytes of the next request.
  void watch() {
    if (watching_ || closed_ || closing_) return;
    watching_ = true;
    // Into scratch_, not buffer_, which may be shrunk meanwhile.
    stream_->async_read_some(asio::buffer(scratch_),
                             [self = shared_from_this()](const error_code& ec, size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(const error_code& ec, size_t n) {
    watching_ = false;
    if (closed_) return;
    if (closing_) {
      startLinger();
      return;
    }
    if (ec) {
      close(ErrClientClosed());
      return;
    }
    asio::buffer_copy(buffer_.prepare(n), asio::buffer(scratch_.data(), n));
    buffer_.commit(n);
    if (state_ == State::kIdle) readHeader();
    // While a request is active the bytes wait in buffer_ (pipelining); the
    // client's departure is then seen when the answer is written.
  }

  // Whether a streamed body arrives below the lowest rate allowed, counting
  // only the time spent waiting for it.
  bool tooSlow() const {
    const Limits& l = host_.limits();
    if (l.min_body_rate == 0 || body_waited_ < l.body_rate_grace) return false;
    const double seconds = std::chrono::duration<double>(body_waited_).count();
    return static_cast<double>(body_bytes_) < seconds * static_cast<double>(l.min_body_rate);
  }

  // A body that did not arrive in time: its handler's reads fail, and the
  // client gets 408 unless an answer has begun; then the connection closes.
  void answerTimeout(const Error& why) {
    if (closed_ || closing_) return;
    dropExchange(why);
    if (answer_started_) {
      close(why);
      return;
    }
    own_answer_ = true;
    disarmRead();
    // The read in flight stays; the linger after the answer ends it.
    sendPlain(408, "408 Request Timeout");
  }

  void send(ResponsePart part) {
    if (closed_ || own_answer_) return;
    if (part.head) answer_started_ = true;
    OutPart out;
    out.from_exchange = true;
    out.last = part.last;
    const size_t body = part.body().size();
    out.body_bytes = body;
    if (part.head) {
      // The head goes with the first bytes of the body in one buffer.
      out.wire = takeWire();
      formatHead(*part.head, out.wire);
      if (body > 0) {
        if (chunked_) {
          appendHex(out.wire, body);
          out.wire += "\r\n";
        }
        out.wire += part.body();
        if (chunked_) out.wire += "\r\n";
      }
      if (part.last && chunked_) out.wire += "0\r\n\r\n";
      out.data = std::move(part.data);
    } else {
      // Later parts are written from their own buffer: the chunk size line
      // goes into the headroom in front of the body.
      out.data = std::move(part.data);
      out.offset = kPartHeadroom;
      if (chunked_) {
        if (body > 0) {
          std::string line;
          appendHex(line, body);
          line += "\r\n";
          out.offset = kPartHeadroom - line.size();
          std::memcpy(out.data.data() + out.offset, line.data(), line.size());
          out.data += "\r\n";
        }
        if (part.last) out.data += "0\r\n\r\n";
      }
    }
    queue(std::move(out));
  }

  std::string takeWire() {
    if (spare_wire_.empty()) return std::string();
    std::string w = std::move(spare_wire_);
    spare_wire_ = std::string();
    w.clear();
    return w;
  }

  void formatHead(const ResponseHead& head, std::string& out) {
    out += "HTTP/1.1 ";
    out += std::to_string(head.status);
    out += ' ';
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(head.status));
    if (reason != "<unknown-status>") out += reason;
    out += "\r\n";
    for (const auto& [name, value] : head.headers.fields()) {
      if (!ValidAnswerHeaderName(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      if (EqualFold(name, "Connection")) {
        if (beast::iequals(value, "close")) close_after_ = true;
        continue;
      }
      out += name;
      out += ": ";
      AppendAnswerHeaderValue(out, value);
      out += "\r\n";
    }
    chunked_ = false;
    if (head.content_length) {
      if (head.body_allowed || *head.content_length > 0) {
        out += "Content-Length: ";
        out += std::to_string(*head.content_length);
        out += "\r\n";
      }
    } else if (head.body_allowed) {
      if (http10_) {
        close_after_ = true;  // the end of the connection ends the body
      } else {
        chunked_ = true;
        out += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (!keep_alive_ || shutting_down_ || host_.ShuttingDown() || !parser_->is_done()) close_after_ = true;
    if (close_after_) {
      out += "Connection: close\r\n";
    } else if (http10_) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
  }

  // An answer made by the connection itself; the connection closes after it.
  void sendPlain(int status, std::string_view text) {
    state_ = State::kActive;
    close_after_ = true;
    OutPart p;
    p.wire = "HTTP/1.1 " + std::to_string(status) + " " +
             std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
             std::to_string(text.size()) + "\r\n\r\n";
    p.wire += text;
    p.last = true;
    queue(std::move(p));
  }

  void sendBusy() {
    close_after_ = !keep_alive_ || !parser_->is_done() || shutting_down_ || host_.ShuttingDown();
    OutPart p;
    p.wire = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n";
    if (close_after_) p.wire += "Connection: close\r\n";
    p.wire += "Content-Length: " + std::to_string(kBusyAnswerBody.size()) + "\r\n\r\n";
    p.wire += kBusyAnswerBody;
    p.last = true;
    queue(std::move(p));
  }

  void queue(OutPart part) {
    out_.push_back(std::move(part));
    write();
  }

  void write() {
    if (writing_ || out_.empty() || closed_) return;
    writing_ = true;
    const std::string_view bytes = out_.front().bytes();
    asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                      [self = shared_from_this()](const error_code& ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(const error_code& ec) {
    writing_ = false;
    if (closed_) {
      out_.clear();
      return;
    }
    if (ec) {
      close(ErrClientClosed());
      return;
    }
    OutPart done = std::move(out_.front());
    out_.pop_front();
    if (done.wire.capacity() > spare_wire_.capacity()) spare_wire_ = std::move(done.wire);
    if (done.from_exchange && exchange_) exchange_->PartWritten(std::move(done.data), done.body_bytes);
    if (done.last) {
      responseDone();
      return;
    }
    write();
  }

  // readable: the next request's bytes are known to be there, so they are
  // read at once rather than watched for.
  void responseDone(Clock::time_point at = Clock::now(), bool readable = false) {
    disarmWrite();
    settle_on_ = false;
    exchange_.reset();
    if (filling_ && parser_->is_done()) {
      done_after_fill_ = true;  // onBody goes on from here
      return;
    }
    if (!parser_->is_done()) {
      lingerClose();  // the client may still be sending
      return;
    }
    if (close_after_ || !keep_alive_ || shutting_down_ || host_.ShuttingDown()) {
      close(ErrClientClosed());
      return;
    }
    state_ = State::kIdle;
    if (buffer_.size() > 0 || readable) {
      readHeader();
      return;
    }
    // Idle connections keep no request buffers.
    buffer_.shrink_to_fit();
    if (body_cap_ > kKeptBody) {
      body_buf_.reset();
      body_cap_ = 0;
    }
    if (spare_wire_.capacity() > kWatchRead) std::string().swap(spare_wire_);
    armRead(at + std::chrono::duration_cast<Clock::duration>(IdleTimeout(host_)), ErrClientClosed());
    watch();
  }

  // Orderly close: no more reads of requests, the sending side shut, and
  // the client's remaining bytes drained for a moment, so that it reads the
  // answer instead of a reset.
  void lingerClose() {
    if (closed_ || closing_) return;
    closing_ = true;
    disarmRead();
    dropExchange(errCut());
    if (watching_ || filling_) {
      error_code ec;
      stream_->WithSocket([&](auto& s) { s.cancel(ec); });  // onWatch or onBody continues with startLinger
      return;
    }
    startLinger();
  }

  void startLinger() {
    if (writing_) {
      // The answer is still going out; close when it is written or fails.
      armRead(Clock::now() + kLinger, ErrClientClosed());
      return;
    }
    error_code ec;
    stream_->WithSocket([&](auto& s) { s.shutdown(asio::socket_base::shutdown_send, ec); });
    armRead(Clock::now() + kLinger, ErrClientClosed());
    drain();
  }

  void drain() {
    stream_->WithSocket([this](auto& s) {
      s.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, size_t) {
        if (self->closed_) return;
        if (ec) {
          self->close(ErrClientClosed());
          return;
        }
        self->drain();
      });
    });
  }

  void close(const Error& why) {
    if (closed_) return;
    {
      // A worker writing directly finishes first; its answer is let go.
      std::lock_guard lock(direct_mu_);
      direct_open_ = direct_done_ = direct_failed_ = false;
    }
    closed_ = true;
    ++timer_wait_;
    timer_.cancel();
    dropExchange(why);
    stream_->Close();
    if (!writing_) out_.clear();
    host_.Closed(this);
  }

  ConnectionHost& host_;
  std::unique_ptr<ServedStream> stream_;
  asio::steady_timer timer_;
  uint64_t timer_wait_ = 0;  // the wait whose wake-up counts
  bool timer_waiting_ = false;
  bool read_on_ = false;
  bool write_on_ = false;
  bool settle_on_ = false;  // a look at a direct answer is due at settle_at_
  Clock::time_point read_at_;
  Clock::time_point write_at_;
  Clock::time_point settle_at_;
  Error read_err_;  // what the read deadline closes with
  Clock::time_point read_deadline_;
  const std::string remote_addr_;

  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<char[]> body_buf_;  // request body bytes read ahead: [body_head_, body_tail_)
  size_t body_cap_ = 0;
  size_t body_head_ = 0;
  size_t body_tail_ = 0;
  size_t body_want_ = 0;  // bytes the handler waits for; 0 while it does not
  std::array<char, kWatchRead> scratch_{};  // for watch() and drain(), never both
  std::shared_ptr<Exchange> exchange_;  // the request in progress
  std::shared_ptr<Request> pending_;    // set while its small body is read, before admission
  Clock::time_point fill_started_;      // of the body read in flight
  Clock::duration body_waited_{};       // the request's time spent waiting for body bytes
  size_t body_bytes_ = 0;               // and the bytes they brought
  const std::shared_ptr<SendBudget> budget_ = std::make_shared<SendBudget>();
  std::deque<OutPart> out_;             // front is being written while writing_
  std::string spare_wire_;              // a written part's wire buffer, for the next

  State state_ = State::kIdle;
  bool first_request_ = true;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool continue_pending_ = false;
  bool answer_started_ = false;  // the handler's answer head was queued
  bool own_answer_ = false;      // the connection answered in the handler's place
  bool watching_ = false;
  bool filling_ = false;
  bool done_after_fill_ = false;  // the answer ended while a body read was in flight
  bool writing_ = false;
  bool shutting_down_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool ready_waiting_ = false;  // watchReady's wait is in flight

  std::mutex direct_mu_;
  bool direct_open_ = false;    // guarded by direct_mu_: a worker may answer directly
  bool direct_done_ = false;    // guarded by direct_mu_: one did, at direct_at_
  bool direct_failed_ = false;  // guarded by direct_mu_: its write failed
  Clock::time_point direct_at_;  // guarded by direct_mu_
};

}  // namespace

std::shared_ptr<Connection> NewHttp1Connection(ConnectionHost& host, std::unique_ptr<ServedStream> stream,
                                               Clock::time_point read_deadline, std::string remote_addr) {
  return std::make_shared<Http1Connection>(host, std::move(stream), read_deadline, std::move(remote_addr));
}

}  // namespace lib::http::server::detail
