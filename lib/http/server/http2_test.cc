/*
 * Starts real servers over TLS and checks how they answer HTTP/2, from plain requests to resets,
 * stalls, limits and shutdown. A test sets a handler through StartH2 or Start, then drives the
 * server with libcurl, or with a raw TLS socket where it needs frames or header blocks that
 * libcurl will not send. Handlers run on server threads, so they report to the test body through
 * atomics, promises and gates captured by reference. Many checks rest on elapsed time, so the
 * timeouts, sleeps and bounds within a test belong together and must be changed together.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "lib/http/errors.h"
#include "lib/http/server/detail/exchange.h"
#include "lib/http/server/server.h"
#include "lib/http/server/server_fixture_test.h"

namespace lib::http::server {
namespace {

using namespace std::chrono_literals;
using ambry::testing::CurlRequest;
using ambry::testing::CurlResponse;
using ambry::testing::TlsSocket;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// The multiplier 7 shares no factor with 26, so 26 neighbouring bytes give all 26 letters, and the
// second term moves the sequence on by one letter after 4093 bytes. Index 1 gives 'h', and index
// 4093 gives (28651 + 1) % 26 = 0, so 'a' where the plain sequence would give 'z'. Without that
// shift, data displaced by a multiple of 26 bytes would look unchanged.
char patternAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

// One GET with extra header fields over a bare h2 connection (libcurl will
// not send header blocks this large); the answer's status, 0 when none came.
int rawH2Get(TlsSocket& s, const std::vector<std::pair<std::string, std::string>>& fields) {
  // The callbacks reach this through the user pointer given to the session, so it has to outlive
  // the session, which is deleted before the return.
  struct State {
    int status = 0;
    bool closed = false;
    std::string out;
  } st;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  // Nothing goes to the socket from inside nghttp2: the bytes collect in out, and the loop below
  // writes them. Returning len tells nghttp2 that all of them were taken.
  nghttp2_session_callbacks_set_send_callback(
      cb, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* user) -> ssize_t {
        static_cast<State*>(user)->out.append(reinterpret_cast<const char*>(data), len);
        return static_cast<ssize_t>(len);
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
        // In HTTP/2 the status comes as the pseudo-header ":status" in plain digits, so "431"
        // becomes 431. If none arrives, status keeps its initial 0.
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          static_cast<State*>(user)->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
        }
        return 0;
      });
  // A stream closes after a full answer and also after a reset, so closed alone does not mean
  // success; the caller judges by the status.
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t, uint32_t, void* user) {
    static_cast<State*>(user)->closed = true;
    return 0;
  });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // This raises the cap to 4 MiB. nghttp2 by default refuses to send header blocks above 64 KiB,
  // and the smallest set used here is already about 96 KiB.
  nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, cb, &st, opt);
  // The session has taken what it needs from the options and callbacks, so both can be deleted
  // before it runs.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  // A client must open with its preface and a SETTINGS frame. nghttp2 puts out the fixed preface
  // text itself, but the SETTINGS frame has to be submitted, and ahead of the request.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", "GET"}, {":path", "/"}, {":scheme", "https"}, {":authority", "127.0.0.1"}};
  // The extra fields go after the four pseudo-headers, because HTTP/2 treats a pseudo-header
  // behind an ordinary field as malformed.
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp2_nv> nva;
  // The loop binds by reference because nva keeps raw pointers into these strings; pointers into
  // per-iteration copies would dangle by the time of the submit.
  for (auto& [n, v] : all) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  const auto end = Clock::now() + 5s;
  // One round sends what nghttp2 has pending, then reads for up to 50ms and feeds the bytes back.
  // Acknowledgements and window updates caused by that input leave in the next round, so a large
  // header block keeps moving. The 5s end covers a server that never answers.
  while (!st.closed && Clock::now() < end) {
    if (nghttp2_session_send(session) != 0) break;
    if (!st.out.empty() && !s.Write(st.out)) break;
    st.out.clear();
    std::string in;
    const bool open = s.Read(in, 50ms);
    if (!in.empty() &&
        nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
      break;
    }
    // This is tested after the input is fed in, so an answer that arrives together with the end of
    // the connection still counts.
    if (!open) break;
  }
  nghttp2_session_del(session);
  return st.status;
}

class Http2Test : public ServerTest {
 protected:
  // Returned by value, so a test can change workers or timeouts in its own copy before it calls
  // Start.
  static Settings H2Defaults() {
    Settings s = Defaults();
    s.http2 = true;
    return s;
  }
  Server& StartH2(HandlerFunc handler, Limits limits = kLimits) {
    return Start(std::move(handler), H2Defaults(), limits);
  }
};

// One handler for the protocol comparison: the path says what to answer.
void comparisonHandler(ResponseWriter& w, Request& r) {
  const std::string_view p = r.Path();
  // The whole body is read before the path is looked at, so an upload is consumed even on paths
  // that ignore it.
  Result<std::string> body = ReadAll(*r.body);
  if (!body.ok()) {
    w.WriteHeader(400);
    return;
  }
  if (p == "/echo") {
    w.Header().Set("Content-Type", "application/json");
    // One header carries three values to compare. For the post case it joins the X-Test value t1,
    // the method and the request target with bars.
    w.Header().Set("X-Seen", std::string(r.headers.Get("X-Test")) + "|" + r.method + "|" + r.target);
    w.WriteHeader(201);
    (void)w.Write(*body);
  } else if (p == "/empty") {
    w.WriteHeader(204);
  } else if (p == "/large") {
    std::string piece(100000, 0);
    // The last piece starts at 3,100,000, still below 3 MiB (3,145,728), so the answer overshoots
    // to 32 pieces of 100,000 bytes. No Content-Length is set, which leaves the framing to the
    // protocol.
    for (size_t off = 0; off < 3 * kMiB; off += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(off + i);
      if (w.Write(piece)) return;
    }
  } else if (p == "/count") {
    (void)w.Write(std::to_string(body->size()));
  } else if (p == "/declared") {
    // The "head" case uses this path too: its answer must still announce 5 although a HEAD answer
    // carries no body.
    w.Header().Set("Content-Length", "5");
    (void)w.Write("abcde");
  } else if (p == "/split") {
    // The value holds a line break followed by what looks like another field. The test looks up
    // both X-Bad and Injected, so a protocol that split the value would differ from the other one.
    w.Header().Set("X-Bad", "a\r\nInjected: yes");
    (void)w.Write("ok");
  } else {
    w.WriteHeader(404);
    (void)w.Write("no such path");
  }
}

TEST_F(Http2Test, Http2AndHttp11GiveTheSameAnswers) {
  StartH2(comparisonHandler);
  // The extra 17 bytes make the size 2,097,169, which is no multiple of a power-of-two buffer, so
  // the upload ends in a short piece.
  std::string big(2 * kMiB + 17, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = patternAt(i);
  struct Case {
    const char* name;
    CurlRequest req;
  };
  auto make = [](std::string method, std::string path, std::string body = "",
                 std::vector<std::string> headers = {}) {
    CurlRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  const Case cases[] = {
      {"post with a body", make("POST", "/echo?a=1&b=%20", R"({"k":"v"})", {"X-Test: t1"})},
      {"no content", make("DELETE", "/empty")},
      {"head", make("HEAD", "/declared")},
      {"declared length", make("GET", "/declared")},
      {"streamed answer", make("GET", "/large")},
      {"large upload", make("PUT", "/count", big)},
      {"not found", make("GET", "/nowhere")},
      {"header values cannot split", make("GET", "/split")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both handles are new in each round, so the protocol is negotiated afresh for each case and
    // no connection carries over from the last one.
    auto h2 = NewCurl();
    auto h1 = NewCurl();
    h1.UseHttp1Only();
    CurlResponse a = h2.Do(c.req);
    CurlResponse b = h1.Do(c.req);
    // Transport failures stop the test here, since two failed transfers could otherwise compare as
    // equal.
    ASSERT_EQ(a.code, 0) << a.error;
    ASSERT_EQ(b.code, 0) << b.error;
    EXPECT_EQ(a.http_version, 2);
    EXPECT_EQ(b.http_version, 11);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    // Just these fields are compared, because the two protocols may rightly differ in others, such
    // as those that describe framing.
    for (const char* h : {"Content-Type", "X-Seen", "X-Bad", "Injected"}) {
      EXPECT_EQ(a.Header(h), b.Header(h)) << h;
    }
    if (std::string(c.name) == "declared length" || std::string(c.name) == "head") {
      EXPECT_EQ(a.Header("Content-Length"), "5");
    }
  }
  // A single handle makes both requests below, so the second one can show that the connection is
  // reused.
  auto curl = NewCurl();
  CurlResponse big_answer = curl.Get("/large");
  EXPECT_EQ(big_answer.body.size(), 3200000u);  // 32 pieces
  EXPECT_EQ(big_answer.Header("Transfer-Encoding"), "");  // DATA frames carry it
  CurlResponse count = curl.Do(make("PUT", "/count", big));
  EXPECT_EQ(count.body, std::to_string(big.size()));
  EXPECT_EQ(count.new_connections, 0);  // both on one connection
}

// A client that can speak HTTP/2 must settle on HTTP/1.1 when the server has not enabled it. It is
// checked twice: by the version curl reports and by the protocol the TLS handshake selected.
TEST_F(Http2Test, ControlLikeServersStayOnHttp11) {
  Start(comparisonHandler);  // HTTP/2 not enabled
  auto curl = NewCurl();
  CurlResponse r = curl.Get("/declared");
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.http_version, 11);
  TlsSocket s;
  ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
  EXPECT_EQ(s.Alpn(), "http/1.1");
}

TEST_F(Http2Test, AlpnPrefersH2) {
  StartH2(comparisonHandler);
  TlsSocket s;  // offers h2 and http/1.1
  ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
  EXPECT_EQ(s.Alpn(), "h2");
}

// The answer is far larger than the memory the process may gain: 1 GiB is streamed and the
// resident size may grow by less than 32 MiB. That holds only if the writer is made to wait for
// the reader.
TEST_F(Http2Test, SlowReaderOfALargeStreamKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kTotal = 64 * kMiB;  // the resident size measures nothing there
#else
  constexpr size_t kTotal = 1024 * kMiB;
#endif
  StartH2([](ResponseWriter& w, Request& r) {
    // The warm-up answer is 1 MiB, sent before the base size is taken, so that one-time
    // allocations of the first request do not count as growth.
    const size_t total = r.Path() == "/warm" ? kMiB : kTotal;
    std::string piece(65536, 0);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(i);
    for (size_t off = 0; off < total; off += piece.size()) {
      // The first byte of each 64 KiB piece is a capital letter chosen by the piece's index: 0
      // gives 'A', 25 gives 'Z', 26 gives 'A' again. The client checks these marks to notice lost
      // or reordered data.
      piece[0] = static_cast<char>('A' + (off / piece.size()) % 26);
      if (w.Write(piece)) return;
    }
  });
  auto curl = NewCurl();
  ASSERT_EQ(curl.Get("/warm").code, 0);
  const size_t base = ResidentBytes();
  size_t peak = base;
  size_t got = 0;
  size_t bad = 0;
  int64_t most_buffered = 0;
  CurlRequest req;
  req.timeout = 120s;
  req.on_data = [&](std::string_view data) {
    // Checks one byte a piece, so the reader stays slower than the writer only
    // where it pauses.
    for (size_t i = 0; i < data.size(); ++i) {
      // curl's chunks do not line up with the handler's pieces, so the position is counted from
      // the start of the whole answer. At offset 1,769,472 the index is 27 and the expected mark
      // is 'B'.
      const size_t at = got + i;
      if (at % 65536 == 0 && data[i] != static_cast<char>('A' + (at / 65536) % 26)) ++bad;
    }
    const size_t before = got;
    got += data.size();
    // The quotient changes once per 64 MiB received, which makes 16 pauses for 1 GiB and a single
    // one for the sanitizer size. Memory is sampled right after the pause, when the writer has had
    // time to fill its buffers.
    if (got / (64 * kMiB) != before / (64 * kMiB)) {
      std::this_thread::sleep_for(20ms);  // the writer runs ahead and must wait
      peak = std::max(peak, ResidentBytes());
      most_buffered = std::max(most_buffered, server_->BufferedResponseBytes());
    }
    return true;
  };
  CurlResponse r = curl.Do(req);
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.http_version, 2);
  // The total shows that nothing was dropped while the writer was held back; the marks alone would
  // not reveal a missing end.
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(bad, 0u);
  EXPECT_LE(most_buffered, detail::kConnectionSendBudget + static_cast<int64_t>(detail::kResponseChunkSize));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak - base, 32 * kMiB) << "resident set grew from " << base << " to " << peak;
#endif
}

// The client stops reading at its first data while the handler writes without end. Production must
// come to rest by itself, with the buffered amount inside the budget, and the blocked write must
// fail once the client goes.
TEST_F(Http2Test, StalledStreamHoldsAtMostTheConnectionBudget) {
  std::atomic<size_t> written{0};
  std::promise<Error> failure;
  StartH2([&](ResponseWriter& w, Request&) {
    const std::string piece(16384, 'x');
    for (;;) {
      // A failing Write is the handler's one way out of the loop, and it returns straight after,
      // so the promise is set once.
      if (Error err = w.Write(piece)) {
        failure.set_value(err);
        return;
      }
      written += piece.size();
    }
  });
  // Kept in an optional so that the handle can be destroyed in the middle of the test, which is
  // what ends the connection.
  std::optional<ambry::testing::Curl> curl(std::in_place, certs(), server_->Port());
  CurlRequest req;
  Gate release;
  req.on_data = [&](std::string_view) {
    // This blocks the thread that runs the transfer, which is why the request is started through
    // std::async. Returning false afterwards aborts the transfer.
    release.Wait();  // the client stops reading until the test is done
    return false;
  };
  auto done = std::async(std::launch::async, [&] { return curl->Do(req); });
  size_t last = 0;
  // The writer counts as stalled after five samples in a row, 100ms apart, with the same count.
  // Progress sets still back to 0, and the now > 0 test keeps a slow start from passing for a
  // stall.
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    const size_t now = written.load();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  EXPECT_GT(server_->BufferedResponseBytes(), 0);
  EXPECT_LE(server_->BufferedResponseBytes(),
            detail::kConnectionSendBudget + static_cast<int64_t>(detail::kResponseChunkSize));
  // Flow control and the budget bound what was produced, not the stream.
  EXPECT_LT(written.load(), 64 * kMiB);
  // The gate must open before done.get(), which would otherwise wait for a transfer that is itself
  // waiting on the gate.
  release.Open();
  EXPECT_NE(done.get().code, 0);
  // libcurl sends its reset with the connection's next use: closing the
  // handle ends the connection instead.
  curl.reset();
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get().Is(ErrClientClosed()));
}

// A client that gives up in the middle of an answer must end the request's context and make later
// writes fail with the client-closed error. The handler first flushes some data, because the
// client aborts from its data callback and that needs a byte to arrive.
TEST_F(Http2Test, ClientResetCancelsTheRequest) {
  std::promise<Error> write_err;
  std::promise<bool> cancelled;
  StartH2([&](ResponseWriter& w, Request& r) {
    (void)w.Write("begun");
    (void)w.Flush();
    cancelled.set_value(r.context.WaitFor(10s));
    Error err;
    // An early write may still be accepted into a buffer, so the handler tries up to 100 pieces of
    // 64 KiB, 6.25 MiB in all, until one fails. The cap lets the handler finish, and the test
    // fail, if no error comes.
    for (int i = 0; i < 100 && !err; ++i) err = w.Write(std::string(65536, 'x'));
    write_err.set_value(err);
  });
  {
    auto curl = NewCurl();
    CurlRequest req;
    req.on_data = [](std::string_view) { return false; };  // ends the transfer
    CurlResponse r = curl.Do(req);
    EXPECT_NE(r.code, 0);
  }  // (libcurl sends its reset with the connection's next use, or closes it)
  auto c = cancelled.get_future();
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.get());
  auto e = write_err.get_future();
  ASSERT_EQ(e.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(e.get().Is(ErrClientClosed()));
}

// One server with two limits of 300ms is tried in three ways: a connection that sends nothing, one
// that falls idle between requests, and a body that stops halfway.
TEST_F(Http2Test, LimitsOfConnectionsAndStreams) {
  Limits limits;
  limits.read_timeout = 300ms;
  Settings s = H2Defaults();
  s.cleanup_timeout = 300ms;
  std::atomic<size_t> body_seen{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/body") {
          Result<std::string> body = ReadAll(*r.body);
          body_seen = body.ok() ? body->size() : 0;
          // A failed body read is turned into 408, so the client can tell a body cut at the limit
          // from a complete one.
          w.WriteHeader(body.ok() ? 200 : 408);
          return;
        }
        (void)w.Write("ok");
      },
      s, limits);

  // A connection that never sends its preface is cut at the read limit.
  {
    TlsSocket silent;
    ASSERT_EQ(silent.Connect(certs(), server_->Port()), "");
    ASSERT_EQ(silent.Alpn(), "h2");
    const auto start = Clock::now();
    std::string got;
    EXPECT_TRUE(silent.ReadUntilClosed(got, 5s));
    // The lower bound is 50ms under the limit because the server's clock starts when it accepts
    // the connection, before the client's handshake is done and start is taken.
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  // An idle connection is closed after the clean-up time.
  {
    auto curl = NewCurl();
    CurlResponse first = curl.Get("/");
    ASSERT_EQ(first.code, 0) << first.error;
    EXPECT_EQ(first.new_connections, 1);
    CurlResponse soon = curl.Get("/");
    EXPECT_EQ(soon.new_connections, 0);
    // Three times the clean-up time, so the server has closed the idle connection and the next
    // request has to open a new one.
    std::this_thread::sleep_for(900ms);
    CurlResponse later = curl.Get("/");
    ASSERT_EQ(later.code, 0) << later.error;
    EXPECT_EQ(later.new_connections, 1);
  }
  // A body that stops coming is cut at the read limit.
  {
    auto curl = NewCurl();
    CurlRequest req;
    req.method = "POST";
    req.path = "/body";
    req.timeout = 3s;
    int calls = 0;
    // The first call supplies some bytes; the next sleeps for 2s, well past the 300ms limit,
    // before it ends the body. The server therefore sees an upload that started and then fell
    // silent.
    req.body_source = [&]() -> std::string {
      if (calls++ == 0) return "first";
      std::this_thread::sleep_for(2s);
      return "";
    };
    const auto start = Clock::now();
    CurlResponse r = curl.Do(req);
    EXPECT_LT(Clock::now() - start, 3s);
    // Both outcomes count as a cut: the client may get the 408, or see its transfer fail because
    // the stream ended while it was still uploading.
    EXPECT_TRUE(r.code != 0 || r.status == 408) << r.code << " " << r.status;
  }
}

TEST_F(Http2Test, HeaderListOverTheLimitGets431) {
  StartH2([](ResponseWriter& w, Request& r) { (void)w.Write(std::to_string(r.headers.fields().size())); });
  // 16 KiB fields: 6 of them pass, 33 (over 512 KiB) do not.
  for (const auto& [count, status] : {std::pair{6, 200}, std::pair{33, 431}}) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < count; ++i) fields.emplace_back("x-big-" + std::to_string(i), std::string(16 * 1024, 'h'));
    TlsSocket s;
    ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
    ASSERT_EQ(s.Alpn(), "h2");
    // rawH2Get returns 0 if the connection ends without an answer, so this demands a proper 431 on
    // the stream and not just a dropped connection.
    EXPECT_EQ(rawH2Get(s, fields), status) << count << " fields";
  }
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  // The length is written high byte first, and the casts keep the low eight bits: 1000 (0x0003E8)
  // becomes 00 03 E8.
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The stream id takes four bytes, also high byte first, so stream 1 becomes 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f += payload;
  return f;
}

// A request whose header block never ends, stalled or trickled a field at a
// time, is cut at the read limit counted from its first HEADERS frame,
// although the connection's clean-up time is far off.
TEST_F(Http2Test, SlowHeaderBlockIsCutAtTheReadLimit) {
  constexpr uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoAway = 0x7, kContinuation = 0x9;
  constexpr uint8_t kEndStream = 0x1;
  Limits limits;
  limits.read_timeout = 300ms;
  Settings settings = H2Defaults();
  settings.cleanup_timeout = 30s;
  std::atomic<int> handled{0};
  Start([&](ResponseWriter& w, Request&) { ++handled, (void)w.Write("ok"); }, settings, limits);

  // Indexed :method GET, :scheme https, :path /; then a literal "x-a: b".
  const std::string start = "\x82\x87\x84";
  // 0x00 starts a literal field with a new name and 0x03 is the name's length. The explicit size 2
  // is needed because a plain C string would end at the zero byte. "\x01" and "b" stay separate
  // literals, as "\x01b" would be read as the single byte 0x1b.
  const std::string field = std::string("\x00\x03", 2) + "x-a" + "\x01" + "b";
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickled" : "stalled");
    TlsSocket s;
    ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
    ASSERT_EQ(s.Alpn(), "h2");
    const auto began = Clock::now();
    ASSERT_TRUE(s.Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2Frame(kSettings, 0, 0, "") +
                        h2Frame(kHeaders, kEndStream, 1, start)));  // no END_HEADERS
    std::string in;
    bool cut = false;
    while (!cut && Clock::now() - began < 5s) {
      // The trickled case adds a CONTINUATION frame without END_HEADERS in each round, at most
      // about 100ms apart. A limit that restarted with each frame would never run out here.
      if (trickle && !s.Write(h2Frame(kContinuation, 0, 1, field))) break;
      std::string more;
      const bool open = s.Read(more, 100ms);
      in += more;
      // Walk the server's frames for a reset of the stream or a GOAWAY.
      for (size_t at = 0; at + 9 <= in.size();) {
        const size_t len = (static_cast<uint8_t>(in[at]) << 16) | (static_cast<uint8_t>(in[at + 1]) << 8) |
                           static_cast<uint8_t>(in[at + 2]);
        if (at + 9 + len > in.size()) break;
        const uint8_t type = static_cast<uint8_t>(in[at + 3]);
        cut = cut || type == kRstStream || type == kGoAway;
        at += 9 + len;
      }
      // A closed connection counts as a cut as well, even if neither frame was seen first.
      if (!open) cut = true;
    }
    const auto took = Clock::now() - began;
    EXPECT_TRUE(cut);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  // The header block was never completed in either case, so no request may have reached the
  // handler.
  EXPECT_EQ(handled.load(), 0);
}

// Streams whose small bodies trickle in are read by the connection before a
// worker is taken; one past the read limit is answered 408.
TEST_F(Http2Test, SlowSmallBodiesHoldNoWorker) {
  constexpr uint8_t kHeaders = 0x1, kData = 0x0, kSettings = 0x4;
  constexpr uint8_t kEndHeaders = 0x4;
  Limits limits;
  // Long enough that the ordinary request, sent after 200ms and allowed 1s, is done before the
  // slow streams reach their limit.
  limits.read_timeout = 1500ms;
  Settings settings = H2Defaults();
  // Two workers and two queue places hold four requests. If the 20 slow streams took places, the
  // ordinary request would be refused or kept waiting.
  settings.workers = 2;
  settings.queue_limit = 2;
  std::atomic<int> handled{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        Result<std::string> body = ReadAll(*r.body);
        (void)w.Write(body.ok() ? std::to_string(body->size()) : "failed");
      },
      settings, limits);
  // :method POST, :scheme https, :path /, :authority 127.0.0.1, then
  // content-length: 1000.
  const std::string block = std::string("\x83\x87\x84\x01\x09") + "127.0.0.1" + "\x5c\x04" + "1000";
  TlsSocket s;
  ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
  ASSERT_EQ(s.Alpn(), "h2");
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2Frame(kSettings, 0, 0, "");
  constexpr int kSlow = 20;  // five times the workers and the queue together
  for (int i = 0; i < kSlow; ++i) {
    // Client streams use odd, rising ids, here 1 to 39. The DATA frame brings one byte of the
    // announced 1000 and no END_STREAM, so the body stays unfinished.
    out += h2Frame(kHeaders, kEndHeaders, 1 + 2 * i, block) + h2Frame(kData, 0, 1 + 2 * i, "x");
  }
  const Clock::time_point began = Clock::now();
  ASSERT_TRUE(s.Write(out));
  // Gives the server time to take in all the slow streams before the ordinary request comes.
  std::this_thread::sleep_for(200ms);
  auto curl = NewCurl();
  const Clock::time_point start = Clock::now();
  CurlResponse r = curl.Get("/ordinary");
  EXPECT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(handled.load(), 1);  // the ordinary request alone
  // At the read limit each slow stream is answered 408; none reached a handler.
  std::string in;
  int answered = 0;
  while (answered < kSlow && Clock::now() - began < 5s) {
    std::string more;
    if (!s.Read(more, 100ms)) break;
    in += more;
    // All input so far is scanned again in each round, so the count starts over; adding to the old
    // count would count an answer twice.
    answered = 0;
    for (size_t at = 0; at + 9 <= in.size();) {
      const size_t len = (static_cast<uint8_t>(in[at]) << 16) | (static_cast<uint8_t>(in[at + 1]) << 8) |
                         static_cast<uint8_t>(in[at + 2]);
      if (at + 9 + len > in.size()) break;
      // The answer's body (header blocks are compressed).
      if (static_cast<uint8_t>(in[at + 3]) == kData &&
          std::string_view(in).substr(at + 9, len).find("408 Request Timeout") != std::string_view::npos) {
        ++answered;
      }
      at += 9 + len;
    }
  }
  EXPECT_EQ(answered, kSlow);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(Http2Test, GracefulShutdownLetsStreamsFinish) {
  std::atomic<int> entered{0};
  StartH2([&](ResponseWriter& w, Request&) {
    ++entered;
    std::this_thread::sleep_for(400ms);
    (void)w.Write("finished");
  });
  // This connection stays open with nothing to do, so the shutdown below has to deal with an idle
  // connection as well as a busy one.
  auto idle = NewCurl();
  ASSERT_EQ(idle.Get("/").code, 0);
  // The request just made raised the counter too. Without the reset, the wait below would end
  // before the slow request had reached its handler.
  entered = 0;
  auto inflight = std::async(std::launch::async, [&] { return NewCurl().Get("/slow"); });
  while (entered.load() == 0) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  // Called while the handler is still in its 400ms sleep. A result without error means that the
  // connections ended within the graceful time and none had to be cut.
  Error err = server_->Shutdown();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_LT(Clock::now() - start, 3s);
  CurlResponse r = inflight.get();
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.http_version, 2);
  EXPECT_EQ(r.body, "finished");
}

// With one worker and no queue, a single held request uses up all admission. The next one must get
// a complete 503 answer, and its connection must stay usable.
TEST_F(Http2Test, FullAdmissionAnswers503OnTheStream) {
  Settings s = H2Defaults();
  s.workers = 1;
  s.queue_limit = 0;
  Gate gate;
  std::atomic<int> entered{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") {
          ++entered;
          gate.Wait();
        }
        (void)w.Write("ok");
      },
      s);
  auto held = std::async(std::launch::async, [&] { return NewCurl().Get("/hold"); });
  while (entered.load() == 0) std::this_thread::sleep_for(5ms);
  auto curl = NewCurl();
  CurlResponse busy = curl.Get("/");
  ASSERT_EQ(busy.code, 0) << busy.error;
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"code":503,"message":"server busy, try again later"})");
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // The gate opens before held.get(), which waits for the handler blocked on it.
  gate.Open();
  EXPECT_EQ(held.get().status, 200);
  CurlResponse after = curl.Get("/");
  EXPECT_EQ(after.status, 200);
  // The refused request and this one share a connection, so the 503 ended its stream alone.
  EXPECT_EQ(after.new_connections, 0);
}

}  // namespace
}  // namespace lib::http::server
