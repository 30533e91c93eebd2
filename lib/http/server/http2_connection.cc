/*
 * Serves one HTTP/2 connection through nghttp2: bytes read from the socket are fed to the session,
 * its callbacks gather each stream's request and pass it to an exchange, and the answer parts that
 * come back are framed into the next socket write. Calls from outside are posted to the stream's
 * executor, where the reads, writes and timer also run, so the session and the stream map need no
 * lock. Received body bytes must be reported to nghttp2 as consumed, or the client's send window
 * stays shut. Queued frames leave only through flush(), which also decides when a finished
 * connection closes.
 */
#include "lib/http/server/detail/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/errors.h"
#include "lib/http/server/detail/exchange.h"

namespace lib::http::server::detail {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bytes read from the socket at a time.
constexpr size_t kReadSize = 16384;
// Output gathered into one socket write.
constexpr size_t kWriteBatch = 64 * 1024;
// Window of the whole connection: every stream may fill its own.
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
// Body bytes taken and dropped after an answer that ended before its
// request, so that the client sees the answer; past them the stream is reset.
constexpr size_t kDiscardLimit = 4 * 1024 * 1024;
// How long a closing connection waits for its last frames to be written.
constexpr auto kLinger = std::chrono::seconds(1);
// CONTINUATION frames allowed after a HEADERS frame: 1 MiB of 16 KiB frames.
constexpr size_t kMaxContinuations = 64;

// Each of these errors is built on first use and then lives on, so checkDeadlines can keep plain
// pointers to them.
const Error& errReadTimeout() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http2: read deadline exceeded");
  return err;
}
const Error& errWriteTimeout() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http2: write deadline exceeded");
  return err;
}
const Error& errCut() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http2: server shut down");
  return err;
}
const Error& errReset() {
  static const Error err = errors::Wrap(ErrClientClosed(), "http2: stream reset");
  return err;
}

// Fields HTTP/2 does not carry.
bool connectionSpecific(std::string_view name) {
  // Content-Length is in the list because submit() writes its own from the head's content_length;
  // passing the handler's field through as well could send it twice.
  return EqualFold(name, "Connection") || EqualFold(name, "Keep-Alive") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Upgrade") || EqualFold(name, "Proxy-Connection") || EqualFold(name, "Content-Length");
}

class Http2Connection;

// The exchange's view of one stream: calls go to the connection's strand.
class StreamHandle final : public Stream {
 public:
  // The handle shares ownership of the connection but holds the stream only by id. A call for a
  // stream that has since closed finds no entry and does nothing to it.
  StreamHandle(std::shared_ptr<Http2Connection> conn, int32_t id) : conn_(std::move(conn)), id_(id) {}
  void ReadBody(size_t max) override;
  void Send(ResponsePart part) override;
  void Abort() override;

 private:
  const std::shared_ptr<Http2Connection> conn_;
  const int32_t id_;
};

// An entry is made when a request's HEADERS frame begins and is erased when nghttp2 closes the
// stream, or with all the others in close().
struct StreamState {
  // The request as its header fields arrive.
  std::string method, path, authority;
  Headers headers;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool dispatched = false;
  // Set once, when the headers begin, and not moved by progress: a client that trickles its body
  // still runs into it.
  Clock::time_point read_deadline;
  std::optional<Clock::time_point> write_deadline;

  // Null before dispatch, for a 431 answer, and after a request was refused or timed out before
  // admission. Body bytes that arrive meanwhile are dropped.
  std::shared_ptr<Exchange> ex;
  // Set while a small body is read before the request is admitted.
  std::shared_ptr<Request> pending;
  // Body bytes received and not yet handed to the handler.
  std::string body;
  size_t body_pos = 0;
  bool body_end = false;
  size_t want = 0;  // bytes the handler is waiting for; 0: none
  bool discarding = false;  // answered before the body ended
  size_t discarded = 0;

  std::deque<ResponsePart> out;  // answer parts not yet framed
  size_t out_off = 0;            // bytes of out.front()'s body already framed
  // Once set, the header block is with nghttp2, and further parts only join the queue.
  bool submitted = false;
  // Set when nghttp2 asked for answer bytes and there were none. It does not ask again for this
  // stream until nghttp2_session_resume_data is called.
  bool deferred = false;
  bool answered = false;  // the last part was framed
};

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(ConnectionHost& host, std::unique_ptr<ServedStream> stream, Clock::time_point read_deadline,
                  std::string remote_addr)
      : host_(host),
        stream_(std::move(stream)),
        timer_(stream_->get_executor()),
        preface_deadline_(read_deadline),
        remote_addr_(std::move(remote_addr)) {}

  ~Http2Connection() override {
    // If close() never ran, the exchanges and the host are told here instead. The flag keeps the
    // host from hearing of the same connection twice.
    if (!closed_) {
      for (auto& [id, st] : streams_) {
        if (st.ex) st.ex->Close(ErrClientClosed());
      }
      host_.Closed(this);
    }
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() override {
    onStrand([](Http2Connection& c) { c.start(); });
  }
  void BeginShutdown() override {
    onStrand([](Http2Connection& c) { c.beginShutdown(); });
  }
  // Drops everything at once, without GOAWAY or waiting for output, while BeginShutdown lets open
  // streams finish.
  void Cut() override {
    onStrand([](Http2Connection& c) { c.close(errCut()); });
  }

  // From StreamHandle.
  void readBody(int32_t id, size_t max) {
    // If nothing is buffered yet, the wish stays in want and onDataChunk serves it later. The
    // flush carries the window update that a delivery may have caused.
    onStrand([id, max](Http2Connection& c) {
      StreamState* st = c.find(id);
      if (st == nullptr) return;
      st->want = max;
      c.deliverBody(id, *st);
      c.flush();
    });
  }
  void send(int32_t id, ResponsePart part) {
    auto self = shared_from_this();
    // Posted directly and not through onStrand, whose closure holds its callable as const: here
    // the part has to be moved out.
    asio::post(stream_->get_executor(), [self, id, part = std::move(part)]() mutable {
      if (self->closed_) return;
      if (StreamState* st = self->find(id)) self->queuePart(id, *st, std::move(part));
      self->flush();
    });
  }
  void abort(int32_t id) {
    onStrand([id](Http2Connection& c) {
      if (c.closed_ || c.find(id) == nullptr) return;
      nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      c.flush();
    });
  }

 private:
  template <class F>
  void onStrand(F f) {
    // post never runs the call inline, so a handle used from inside an nghttp2 callback does not
    // re-enter the session. The captured pointer keeps the connection alive until the call has
    // run.
    asio::post(stream_->get_executor(), [self = shared_from_this(), f]() { f(*self); });
  }


  StreamState* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  void start() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Body bytes count as received only once the handler took them.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // The flood guard stays, raised so that a header block somewhat over the
    // header limit (16 KiB frames) reaches the 431 answer.
    nghttp2_option_set_max_continuations(opt, kMaxContinuations);
    // The session takes copies of the callbacks and options, so both can be freed right after. It
    // gets a raw pointer to the connection, which is valid because the destructor deletes the
    // session.
    const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
      session_ = nullptr;
      close(ErrClientClosed());
      return;
    }
    // The header list size is only advice to the client; onHeader enforces the limit itself.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kInitialWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(host_.limits().max_header_size)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream id 0 means the connection as a whole. SETTINGS cannot change that window, so it is
    // raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    idle_since_ = Clock::now();
    tick();
    read();
    flush();
  }

  // Deadlines are checked on a tick: a fraction of the shortest limit,
  // between 10 ms and 1 s.
  Clock::duration tickInterval() const {
    // With a shortest limit of 2 s the tick is 250 ms; 30 s gives 3.75 s, cut to 1 s; 40 ms gives
    // 5 ms, raised to 10 ms.
    auto shortest = std::min(host_.limits().read_timeout, host_.limits().write_timeout);
    // A cleanup timeout of zero is left out, since it would otherwise be the shortest limit and
    // force the 10 ms tick.
    if (host_.cleanup_timeout() > std::chrono::nanoseconds::zero()) shortest = std::min(shortest, host_.cleanup_timeout());
    return std::clamp(std::chrono::duration_cast<Clock::duration>(shortest / 8),
                      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(10)),
                      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)));
  }

  void tick() {
    timer_.expires_after(tickInterval());
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      // close() cancels the timer, which arrives here as an error. A wait that had already expired
      // by then is caught by closed_.
      if (ec || self->closed_) return;
      self->checkDeadlines();
      if (!self->closed_) self->tick();
    });
  }

  void checkDeadlines() {
    const Clock::time_point now = Clock::now();
    // A client that does not read the last frames does not hold the
    // connection open.
    if (closing_ && now - closing_since_ >= kLinger) {
      close(ErrClientClosed());
      return;
    }
    // Any received byte counts as the start of the preface; after that the limits of the streams
    // and the idle timeout take over.
    if (!got_preface_ && now >= preface_deadline_) {
      close(errReadTimeout());
      return;
    }
    // Expired streams are collected first and handled after the walk. The resets below are only
    // queued, so the entries stay in the map until a flush sends them.
    std::vector<std::pair<int32_t, const Error*>> expired;
    for (auto& [id, st] : streams_) {
      // The read limit counts only while the client owes something: its headers, a small body read
      // ahead, bytes the handler waits for, or a body being discarded. A handler that is busy and
      // not asking does not cost the client its stream.
      const bool reading = !st.dispatched || st.pending || (!st.body_end && (st.want > 0 || st.discarding));
      if (reading && now >= st.read_deadline) {
        expired.emplace_back(id, &errReadTimeout());
      } else if (st.write_deadline && !st.answered && now >= *st.write_deadline) {
        expired.emplace_back(id, &errWriteTimeout());
      }
    }
    for (auto& [id, why] : expired) {
      StreamState* st = find(id);
      // No handler has started on a pending request, so a proper 408 can still be sent. Other
      // streams may be in the middle of an answer and are reset.
      if (st->pending) {
        dropPending(*st, *why);
        answerPlain(id, *st, 408, "text/plain; charset=utf-8", "408 Request Timeout", false);
        continue;
      }
      if (st->ex) st->ex->Close(*why);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    if (streams_.empty() && now - idle_since_ >= IdleTimeout(host_)) {
      goAway();
      return;
    }
    flush();
  }

  void beginShutdown() {
    if (closed_) return;
    // From here on onFrameRecv refuses new requests, and flush() closes the connection once the
    // last stream is gone and nothing is left to write.
    shutting_down_ = true;
    if (streams_.empty()) {
      goAway();
      return;
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  // GOAWAY, then close once it is written.
  void goAway() {
    if (closed_ || closing_) return;
    // Marked before the flush: when the GOAWAY has been written, the next flush finds nothing to
    // send, sees closing_ and closes.
    startClosing();
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  void startClosing() {
    closing_ = true;
    closing_since_ = Clock::now();
  }

  void read() {
    if (closed_) return;
    // One read is outstanding at a time, as rbuf_ is reused; onRead starts the next after the
    // bytes have been parsed.
    stream_->async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(const error_code& ec, size_t n) {
    if (closed_) return;
    if (ec) {
      close(ErrClientClosed());
      return;
    }
    if (n > 0) got_preface_ = true;
    const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(rbuf_.data()), n);
    // The callbacks run inside the call above and may have closed the connection.
    if (closed_) return;
    if (rv < 0) {
      // Protocol error: nghttp2 has queued a GOAWAY; send it and close.
      startClosing();
      flush();
      return;
    }
    flush();
    read();
  }

  void flush() {
    // While a write is under way wbuf_ belongs to it and must not change. Nothing is lost by
    // returning, because the write's completion flushes again.
    if (closed_ || writing_ || session_ == nullptr) return;
    wbuf_.clear();
    // The limit is checked before each piece, so a batch can exceed it by the last one: at 65,000
    // bytes another full frame is still added.
    while (wbuf_.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (closed_) return;
      if (n < 0) {
        close(ErrClientClosed());
        return;
      }
      if (n == 0) break;
      // Copied because nghttp2 keeps its pointer valid only until the next mem_send call.
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    // Closing is decided only when no output is left, so that a final GOAWAY or the end of an
    // answer is written first.
    if (wbuf_.empty()) {
      if (closing_ || (shutting_down_ && streams_.empty()) ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        close(ErrClientClosed());
      }
      return;
    }
    writing_ = true;
    asio::async_write(*stream_, asio::buffer(wbuf_), [self = shared_from_this()](const error_code& ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) {
        self->close(ErrClientClosed());
        return;
      }
      self->flush();
    });
  }

  // The handler waits for body bytes: hand over what is there.
  void deliverBody(int32_t id, StreamState& st) {
    if (st.want == 0 || !st.ex) return;
    const size_t avail = st.body.size() - st.body_pos;
    // With the body ended and nothing left, the call goes on and delivers an empty chunk with the
    // end mark; otherwise the handler would wait for ever.
    if (avail == 0 && !st.body_end) return;
    // With 10,000 bytes buffered and a complete body, reads of 4,096 get 4,096, 4,096 and then
    // 1,808, the last with the end mark.
    const size_t n = std::min(st.want, avail);
    st.want = 0;
    const std::string_view chunk(st.body.data() + st.body_pos, n);
    st.body_pos += n;
    // The chunk is a view into st.body, so the buffer is cleared only after this call.
    st.ex->BodyArrived(chunk, st.body_end && st.body_pos == st.body.size());
    if (st.body_pos == st.body.size()) {
      st.body.clear();
      st.body_pos = 0;
    }
    // Reported only now, after the handler took the bytes: a slow handler thus holds back the
    // client instead of letting the buffer grow.
    if (n > 0) nghttp2_session_consume(session_, id, n);
  }

  void queuePart(int32_t id, StreamState& st, ResponsePart part) {
    // Noted before the head is moved out; the queue needs only the part's data and last mark.
    const bool has_head = part.head.has_value();
    std::optional<ResponseHead> head = std::move(part.head);
    part.head.reset();
    st.out.push_back(std::move(part));
    if (st.submitted) {
      if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session_, id);
      }
      return;
    }
    // Without a head nothing can be submitted yet. The part waits in the queue and is framed after
    // the head arrives.
    if (!has_head) return;
    submit(id, st, *head);
  }

  void submit(int32_t id, StreamState& st, const ResponseHead& head) {
    std::vector<std::string> names, values;
    // Two extra places, for :status and content-length. :status goes in first because
    // pseudo-header fields must precede the others.
    names.reserve(head.headers.fields().size() + 2);
    values.reserve(head.headers.fields().size() + 2);
    names.emplace_back(":status");
    values.push_back(std::to_string(head.status));
    for (const auto& [name, value] : head.headers.fields()) {
      if (!ValidAnswerHeaderName(name) || connectionSpecific(name)) continue;
      // HTTP/2 field names must be lower case; a name with capitals makes the message malformed.
      names.push_back(LowerAscii(name));
      AppendAnswerHeaderValue(values.emplace_back(), value);
    }
    // Where no body is allowed, a length of 0 is left out, while 1,200 is still sent.
    if (head.content_length && (head.body_allowed || *head.content_length > 0)) {
      names.emplace_back("content-length");
      values.push_back(std::to_string(*head.content_length));
    }
    // Filled only after both string lists are complete, since these entries point into them and a
    // growing list could move its strings. Without the no-copy flags nghttp2 takes its own copy,
    // so the lists may go when this returns.
    std::vector<nghttp2_nv> nva;
    nva.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()), reinterpret_cast<uint8_t*>(values[i].data()),
                     names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // The callback is given even for an empty body; frameAnswer then ends the stream with no
    // bytes.
    provider.read_callback = readAnswer;
    st.submitted = true;
    if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider) != 0) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // An answer made by the connection itself (503, 431).
  void answerPlain(int32_t id, StreamState& st, int status, std::string_view content_type, std::string_view body,
                   bool retry_after) {
    ResponseHead head;
    head.status = status;
    head.headers.Set("Content-Type", content_type);
    if (retry_after) head.headers.Set("Retry-After", "1");
    // Counts the text alone, without the headroom put before it in the part: "408 Request Timeout"
    // gives 19.
    head.content_length = body.size();
    ResponsePart part;
    part.data.assign(kPartHeadroom, '\0');
    part.data += body;
    part.last = true;
    // Queued before submit() so that bytes are ready when nghttp2 first asks. The head is passed
    // to submit() directly and not in the part.
    st.out.push_back(std::move(part));
    st.write_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(host_.limits().write_timeout);
    submit(id, st, head);
  }

  // Frames answer bytes of the stream's queued parts.
  ssize_t frameAnswer(int32_t id, uint8_t* buf, size_t length, uint32_t* flags) {
    StreamState* st = find(id);
    // This error makes nghttp2 reset the one stream; the connection goes on.
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t copied = 0;
    // One frame may draw on several parts. With room for 16,384 bytes and parts of 10,000 and
    // 9,000, the first goes whole and 6,384 of the second; out_off keeps that place and the next
    // call takes the remaining 2,616.
    while (copied < length && !st->out.empty()) {
      ResponsePart& front = st->out.front();
      const std::string_view body = front.body().substr(st->out_off);
      const size_t n = std::min(length - copied, body.size());
      std::memcpy(buf + copied, body.data(), n);
      copied += n;
      st->out_off += n;
      if (st->out_off < front.body().size()) break;
      // Read before the data is moved to the exchange, after which body() no longer gives the
      // size.
      const size_t bytes = front.body().size();
      const bool last = front.last;
      if (st->ex) st->ex->PartWritten(std::move(front.data), bytes);
      st->out.pop_front();
      st->out_off = 0;
      if (last) {
        st->answered = true;
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        break;
      }
    }
    // Reached with an empty queue or after parts without bytes. An empty last part does not come
    // here: it has set answered and returns 0 with the end flag.
    if (copied == 0 && !st->answered) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(copied);
  }

  void dispatch(int32_t id, StreamState& st) {
    st.dispatched = true;
    const Clock::time_point now = Clock::now();
    st.write_deadline = now + std::chrono::duration_cast<Clock::duration>(host_.limits().write_timeout);
    // Answered before an exchange exists, so no worker is asked for; body bytes that still come
    // are dropped in onDataChunk.
    if (st.header_too_large) {
      answerPlain(id, st, 431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large", false);
      return;
    }
    // The body's read limit runs from the request's start, as on HTTP/1.1.
    if (!st.authority.empty() && !st.headers.Has("Host")) st.headers.Add("Host", st.authority);
    auto [req, ex] = NewServedRequest(std::make_shared<StreamHandle>(shared_from_this(), id), std::move(st.method),
                                      st.path, std::move(st.headers), remote_addr_, host_.buffered_bytes(), budget_);
    // No body: the handler's reads end at once, without a trip to this loop.
    if (st.body_end && st.body.empty()) ex->BodyArrived({}, true);
    st.ex = ex;
    // A small body is read here before a worker is taken: a client that
    // sends it slowly holds this stream only (its read limit bounds it).
    if (!st.body_end) {
      // Read from the request, because st.headers has been moved into it.
      const std::string_view declared = req->headers.Get("Content-Length");
      uint64_t length = 0;
      const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      // The whole value must be a number within the limit. An empty one, "12a", or one too large
      // for 64 bits fails the test, and the request is admitted at once with its body streamed.
      if (!declared.empty() && ec == std::errc() && end == declared.data() + declared.size() &&
          length <= host_.limits().pre_read_body) {
        st.pending = req;
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, kBodyBuffer);
        return;
      }
    }
    admit(id, st, req);
  }

  // The whole small body is here: the handler reads it without waiting.
  void admitPending(int32_t id, StreamState& st) {
    // The move empties pending, so the stream no longer counts as waiting for admission.
    // onFrameRecv has already set body_end, so admit() leaves the window alone.
    std::shared_ptr<Request> req = std::move(st.pending);
    const std::string_view body(st.body.data() + st.body_pos, st.body.size() - st.body_pos);
    st.ex->BodyArrived(body, true);
    if (!body.empty()) nghttp2_session_consume(session_, id, body.size());
    st.body.clear();
    st.body_pos = 0;
    admit(id, st, req);
  }

  // A request the pool never took: its exchange is let go.
  static void dropPending(StreamState& st, const Error& why) {
    // Does nothing for a stream that is not pending, so callers can use it on any stream.
    if (!st.pending || !st.ex) return;
    st.ex->Close(why);
    st.ex->Done();
    st.ex.reset();
    st.pending.reset();
  }

  void admit(int32_t id, StreamState& st, const std::shared_ptr<Request>& req) {
    // A copy of its own, since the refusal path clears st.ex and still has to call Done().
    std::shared_ptr<Exchange> ex = st.ex;
    if (!AdmitRequest(host_, req, ex)) {
      // Cleared before the 503 is queued, so that frameAnswer does not report that part to the
      // refused exchange and the rest of the body is dropped.
      st.ex.reset();
      ex->Done();
      answerPlain(id, st, 503, "application/json", kBusyAnswerBody, true);
      return;
    }
    // A body still on its way gets its full window only now that the request has been accepted.
    if (!st.body_end) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, kBodyBuffer);
    if (!host_.KeepAlive() && !shutting_down_) beginShutdown();
  }

  void close(const Error& why) {
    if (closed_) return;
    // Set first, so that handlers still queued find it and return. The session itself stays until
    // the destructor, because close() can be reached while nghttp2 is still on the call stack.
    closed_ = true;
    timer_.cancel();
    for (auto& [id, st] : streams_) {
      // Clears st.ex for a pending request, so the line below does not close that exchange a
      // second time.
      dropPending(st, why);
      if (st.ex) st.ex->Close(why);
    }
    streams_.clear();
    stream_->Close();
    host_.Closed(this);
  }

  // nghttp2 callbacks; user_data is the connection.
  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS but in another category; they must not reset the deadline of
    // a running request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& c = self(user_data);
    StreamState& st = c.streams_[frame->hd.stream_id];
    st.read_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(c.host_.limits().read_timeout);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Connection& c = self(user_data);
    StreamState* st = c.find(frame->hd.stream_id);
    if (st == nullptr) return 0;
    // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts.
    st->header_bytes += namelen + valuelen + 32;
    // With 32 added per field, "host: example.org" counts 4 + 11 + 32 = 47 bytes. Pseudo-header
    // fields count too.
    if (st->header_bytes > c.host_.limits().max_header_size) {
      st->header_too_large = true;
      // What was stored is freed, but the result stays 0 so that nghttp2 reads the block to its
      // end and the 431 can be sent.
      st->headers = Headers();
      return 0;
    }
    if (st->header_too_large) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method = v;
    } else if (n == ":path") {
      st->path = v;
    } else if (n == ":authority") {
      st->authority = v;
    } else if (!n.empty() && n[0] != ':') {
      st->headers.Add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& c = self(user_data);
    const int32_t id = frame->hd.stream_id;
    StreamState* st = c.find(id);
    if (st == nullptr) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      st->body_end = end;
      c.idle_since_ = Clock::now();
      // REFUSED_STREAM tells the client that the request was not processed, so it may repeat it on
      // another connection.
      if (c.shutting_down_) {
        nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      c.dispatch(id, *st);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_DATA && end) {
      // Set before the delivery below, so that the last chunk carries the end mark.
      st->body_end = true;
      if (st->pending) {
        c.admitPending(id, *st);
      } else {
        c.deliverBody(id, *st);
      }
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user_data) {
    Http2Connection& c = self(user_data);
    StreamState* st = c.find(id);
    if (st == nullptr || !st->ex || st->discarding) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(session, id, len);
      // NO_ERROR because the answer is already complete; the reset only stops the upload.
      if (st != nullptr && st->discarding && (st->discarded += len) > kDiscardLimit) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    // The buffer is bounded by flow control, as its bytes are not consumed until they are handed
    // over.
    st->body.append(reinterpret_cast<const char*>(data), len);
    c.deliverBody(id, *st);
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // An answer complete before its request: the rest of the body is not
    // wanted. What is buffered and what still comes (up to kDiscardLimit)
    // is dropped; a reset at once would make some clients lose the answer.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      StreamState* st = self(user_data).find(frame->hd.stream_id);
      if (st != nullptr && !st->body_end) {
        st->discarding = true;
        // A read still waiting is dropped with the buffer; later chunks take the discard path in
        // onDataChunk.
        st->want = 0;
        const size_t buffered = st->body.size() - st->body_pos;
        st->body.clear();
        st->body_pos = 0;
        // The dropped bytes still count against the connection's shared window and would narrow it
        // for the other streams.
        if (buffered > 0) nghttp2_session_consume(session, frame->hd.stream_id, buffered);
      }
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user_data) {
    Http2Connection& c = self(user_data);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    StreamState& st = it->second;
    dropPending(st, errReset());
    if (st.ex) {
      st.ex->Close(st.answered ? ErrClientClosed() : errReset());
      // Parts never framed give their budget back with the exchange.
    }
    c.streams_.erase(it);
    // The idle timeout runs from the end of the last stream, not from its request.
    if (c.streams_.empty()) c.idle_since_ = Clock::now();
    return 0;
  }

  static ssize_t readAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user_data) {
    return self(user_data).frameAnswer(id, buf, length, flags);
  }

  ConnectionHost& host_;
  std::unique_ptr<ServedStream> stream_;
  asio::steady_timer timer_;
  const Clock::time_point preface_deadline_;
  const std::string remote_addr_;
  // One budget for the connection, shared by the exchanges of all its streams.
  const std::shared_ptr<SendBudget> budget_ = std::make_shared<SendBudget>();

  nghttp2_session* session_ = nullptr;
  // A map keeps its entries in place, so a StreamState pointer stays valid while other streams
  // come and go.
  std::map<int32_t, StreamState> streams_;
  std::array<char, kReadSize> rbuf_{};
  std::string wbuf_;  // being written while writing_
  Clock::time_point idle_since_;
  Clock::time_point closing_since_;
  bool got_preface_ = false;
  bool writing_ = false;
  // Three stages: shutting_down_ refuses new requests but lets open ones finish, closing_ waits
  // only for the last frames, and closed_ is final.
  bool shutting_down_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

// Defined down here because the calls need the complete connection class.
void StreamHandle::ReadBody(size_t max) { conn_->readBody(id_, max); }
void StreamHandle::Send(ResponsePart part) { conn_->send(id_, std::move(part)); }
void StreamHandle::Abort() { conn_->abort(id_); }

}  // namespace

std::shared_ptr<Connection> NewHttp2Connection(ConnectionHost& host, std::unique_ptr<ServedStream> stream,
                                               Clock::time_point read_deadline, std::string remote_addr) {
  // It must be owned by a shared_ptr, since the handlers call shared_from_this(). Nothing is read
  // or written until Start().
  return std::make_shared<Http2Connection>(host, std::move(stream), read_deadline, std::move(remote_addr));
}

}  // namespace lib::http::server::detail
