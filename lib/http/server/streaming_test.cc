/*
 * Drives a running server over TLS, with curl for whole transfers and a bare socket for clients
 * that stop reading or leave, to check that large answers and bodies pass through bounded buffers.
 * Handlers run apart from the test thread, so they report through atomics, promises and gates
 * captured by reference, and the test polls or waits on these before it compares. Synthetic data
 * comes from patternAt, which gives the byte for an offset, so either end can check a stream
 * without storing it. The last fixture adds a database and follows a client's departure through
 * the request context to the statement it was running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib/http/errors.h"
#include "lib/http/server/detail/exchange.h"
#include "lib/http/server/server.h"
#include "lib/http/server/server_fixture_test.h"
#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/pg_settings_test.h"
#include "testing/postgres.h"

namespace lib::http::server {
namespace {

using namespace std::chrono_literals;
using ambry::testing::CurlRequest;
using ambry::testing::CurlResponse;
using ambry::testing::TlsSocket;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;
// The connection's budget and the one part that may go past it.
constexpr size_t kWindowBytes = detail::kConnectionSendBudget + detail::kResponseChunkSize;

// The byte at offset i of the synthetic streams.
char patternAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

using StreamingTest = ServerTest;

// Sends 100 MiB through one handler and samples the resident size as the data arrives. The client
// checks bytes and drops them, so growth that follows the length of the answer would have to come
// from buffering.
TEST_F(StreamingTest, LargeAnswerStreamsWithFlatMemory) {
  constexpr size_t kTotal = 100 * kMiB;
  Start([](ResponseWriter& w, Request& r) {
    // The warm-up request takes the same path through the handler with 1 MiB, so its allocations
    // fall into the baseline and not into the growth.
    const size_t total = r.Path() == "/warm" ? kMiB : kTotal;
    std::string piece(16384, 0);
    for (size_t off = 0; off < total; off += piece.size()) {
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(off + i);
      // An Error converts to true when it is set; returning here ends the handler once the answer
      // can no longer be delivered.
      if (w.Write(piece)) return;
    }
  });
  auto curl = NewCurl();
  ASSERT_EQ(curl.Get("/warm").code, 0);  // threads and buffers exist before measuring
  const size_t base = ResidentBytes();
  size_t peak = base;
  size_t got = 0;
  size_t bad = 0;
  CurlRequest req;
  req.timeout = 120s;
  req.on_data = [&](std::string_view data) {
    // Samples one byte in 997 of each block. The blocks have arbitrary sizes, so the offset in the
    // stream is got, the bytes before this block, plus i; got must therefore be advanced only
    // after the loop.
    for (size_t i = 0; i < data.size(); i += 997) {
      if (data[i] != patternAt(got + i)) ++bad;
    }
    got += data.size();
    // The mask gives got modulo 4 MiB, which is below the block's size just when this block
    // reached or crossed a multiple of 4 MiB. A block of 1000 bytes that brings got to 4195000
    // leaves 696, so a sample is taken; the next such block leaves 1696 and takes none.
    if ((got & (4 * kMiB - 1)) < data.size()) peak = std::max(peak, ResidentBytes());
    return true;
  };
  CurlResponse r = curl.Do(req);
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(bad, 0u);
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer keeps freed blocks in quarantine, so the resident
  // size measures nothing there.)
  EXPECT_LT(peak - base, 16 * kMiB) << "resident set grew from " << base << " to " << peak;
#endif
}

// The client sends a request and reads nothing of the answer, so the handler's endless loop runs
// until Write blocks. The bytes then held by the server are compared with the window, and closing
// the client must release the blocked call with an error.
TEST_F(StreamingTest, StalledClientHoldsAtMostTheWindow) {
  std::atomic<size_t> written{0};
  std::promise<Error> failure;
  Start([&](ResponseWriter& w, Request&) {
    const std::string piece(16384, 'x');
    for (;;) {
      if (Error err = w.Write(piece)) {
        failure.set_value(err);
        return;
      }
      // Counts a piece only after Write has accepted it, so the total stands still while a call is
      // blocked.
      written += piece.size();
    }
  });
  TlsSocket s;
  // A small receive buffer, set before connecting, limits how much of the answer the client's
  // kernel takes in on its own.
  s.SetReceiveBuffer(16384);
  ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
  ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Wait until the handler is held up.
  size_t last = 0;
  // Ends after five readings in a row equal to the one before, about half a second without
  // progress. Any progress resets the count, and a total of zero does not count, so a handler that
  // has not started is not mistaken for a blocked one.
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(100ms);
    const size_t now = written.load();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  EXPECT_GT(server_->BufferedResponseBytes(), 0);
  EXPECT_LE(server_->BufferedResponseBytes(), static_cast<int64_t>(kWindowBytes));

  s.Close();  // the client goes away
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const Error err = f.get();
  EXPECT_TRUE(err.Is(ErrClientClosed())) << err.Message();
}

// Here the client stays connected but does not read, so the blocked Write can end only through the
// 500 ms write limit.
TEST_F(StreamingTest, WriteDeadlineEndsAStalledAnswer) {
  Limits limits;
  limits.write_timeout = 500ms;
  std::promise<Error> failure;
  Start(
      [&](ResponseWriter& w, Request&) {
        const std::string piece(16384, 'x');
        for (;;) {
          if (Error err = w.Write(piece)) {
            failure.set_value(err);
            return;
          }
        }
      },
      Defaults(), limits);
  TlsSocket s;
  s.SetReceiveBuffer(16384);
  ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
  const auto start = Clock::now();
  ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The clock starts before the request is sent, so the limit cannot run out sooner than 500 ms
  // after it. The check leaves 100 ms of slack; a much earlier failure would have another cause.
  EXPECT_GE(Clock::now() - start, 400ms);
  const Error err = f.get();
  // A passed deadline matches the same error as a client that left, so callers can test for one
  // condition; only the text in front tells the two apart.
  EXPECT_TRUE(err.Is(ErrClientClosed())) << err.Message();
  EXPECT_EQ(err.Message(), "http: write deadline exceeded: http: client connection closed");
}

// Checks how the answer's length is announced, from what the handler did before it returned. The
// path picks the behaviour, and "/nothing" matches no branch, so its handler returns without
// writing and a length of 0 is expected.
TEST_F(StreamingTest, AnswerFraming) {
  Start([](ResponseWriter& w, Request& r) {
    const std::string_view p = r.Path();
    if (p == "/flush") {
      (void)w.Write("early");
      (void)w.Flush();  // goes out now, so the length is unknown
      (void)w.Write("-late");
    } else if (p == "/declared") {
      w.Header().Set("Content-Length", "5");
      (void)w.Write("abc");
      Error over = w.Write("def");  // 6 > 5
      (void)w.Write(over ? "d!" : "??");
    } else if (p == "/short") {
      w.Header().Set("Content-Length", "10");
      (void)w.Write("abc");  // the answer cannot be completed
    } else if (p == "/exact") {
      (void)w.Write(std::string(detail::kResponseChunkSize, 'e'));
    }
  });
  struct Case {
    const char* path;
    int code;
    std::string body;
    std::string length;
    std::string encoding;
  };
  // An empty length or encoding means that the header is expected to be missing. "/exact" fills
  // one chunk to the last byte and is expected to be chunked, although nothing follows it.
  const Case cases[] = {
      {"/flush", 0, "early-late", "", "chunked"},
      {"/declared", 0, "abcd!", "5", ""},
      {"/short", 18, "abc", "10", ""},  // CURLE_PARTIAL_FILE
      {"/exact", 0, std::string(detail::kResponseChunkSize, 'e'), "", "chunked"},
      {"/nothing", 0, "", "0", ""},
  };
  for (const Case& c : cases) {
    auto curl = NewCurl();
    CurlResponse r = curl.Get(c.path);
    EXPECT_EQ(r.code, c.code) << c.path << ": " << r.error;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.Header("Content-Length"), c.length) << c.path;
    EXPECT_EQ(r.Header("Transfer-Encoding"), c.encoding) << c.path;
  }
}

// The handler reads at least 1 MiB of a 64 MiB upload and then waits at a gate. If the server read
// ahead without a bound, the client could hand over the whole body meanwhile; the count of
// produced bytes shows how far it got.
TEST_F(StreamingTest, RequestBodyIsReadOnlyAsTheHandlerConsumes) {
  constexpr size_t kBody = 64 * kMiB;
  // One gate for each of the two uploads, chosen by round in the handler and in the test alike.
  Gate gates[2];
  std::atomic<int> round{0};
  std::atomic<size_t> consumed{0};
  Start([&](ResponseWriter& w, Request& r) {
    std::vector<char> buf(65536);
    size_t total = 0;
    size_t bad = 0;
    bool waited = false;
    for (;;) {
      Result<size_t> n = r.body->Read(buf.data(), buf.size());
      if (!n.ok()) {
        w.WriteHeader(400);
        (void)w.Write(n.error().Message());
        return;
      }
      // A successful read of zero bytes marks the end of the body.
      if (*n == 0) break;
      for (size_t i = 0; i < *n; i += 101) {
        if (buf[i] != patternAt(total + i)) ++bad;
      }
      total += *n;
      consumed = total;
      // consumed is stored before the wait, so the test can see that the handler has come this
      // far; waited makes it stop only once per request.
      if (!waited && total >= kMiB) {
        waited = true;
        gates[round.load()].Wait();
      }
    }
    (void)w.Write(std::to_string(total) + " " + std::to_string(bad));
  });
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked upload" : "upload with a length");
    Gate& gate = gates[round.load()];
    std::atomic<size_t> produced{0};
    CurlRequest req;
    req.method = "PUT";
    req.timeout = 120s;
    // Without a size curl cannot declare a length and sends the upload chunked.
    if (!chunked) req.body_size = kBody;
    // Called for each further piece; an empty string ends the upload. produced counts what was
    // handed to curl, which includes bytes still in its own and the sockets' buffers.
    req.body_source = [&]() -> std::string {
      const size_t off = produced.load();
      if (off >= kBody) return "";
      std::string piece(std::min<size_t>(65536, kBody - off), 0);
      for (size_t i = 0; i < piece.size(); ++i) piece[i] = patternAt(off + i);
      produced = off + piece.size();
      return piece;
    };
    auto curl = NewCurl();
    auto done = std::async(std::launch::async, [&] { return curl.Do(req); });
    // Waits up to 10 s, 2000 steps of 5 ms, for the handler to get its first 1 MiB.
    for (int i = 0; i < 2000 && consumed.load() < kMiB; ++i) std::this_thread::sleep_for(5ms);
    if (consumed.load() < kMiB) {
      CurlResponse r = done.get();
      FAIL() << "the handler did not get the body: " << r.code << " " << r.error << " " << r.status << " " << r.body;
    }
    // Gives the client time to push as much as the buffers take while the handler stands still.
    std::this_thread::sleep_for(500ms);
    // What the client got to send is bounded by socket buffers, not the body.
    EXPECT_LT(produced.load(), 24 * kMiB);
    gate.Open();
    CurlResponse r = done.get();
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.body, std::to_string(kBody) + " 0");
    // Reset only after the answer has arrived, when this round's handler is done with both values;
    // otherwise the next round could see an old count or use the wrong gate.
    consumed = 0;
    ++round;
  }
}

// The connection reads a body into its own buffer while the handler is busy;
// a body larger than the buffer waits for the handler, and that wait is not
// the client's: the body is not cut at the read limit.
TEST_F(StreamingTest, RequestBodyIsBufferedAheadOfTheHandler) {
  Limits limits;
  limits.read_timeout = 1s;
  std::atomic<size_t> consumed{0};
  std::atomic<bool> read_ok{false};
  Start(
      [&](ResponseWriter& w, Request& r) {
        // Longer than the 1 s read limit, so a body still waiting for buffer space when the
        // handler begins to read has outlasted that limit.
        std::this_thread::sleep_for(1500ms);
        std::vector<char> buf(65536);
        size_t total = 0;
        for (;;) {
          Result<size_t> n = r.body->Read(buf.data(), buf.size());
          if (!n.ok()) break;
          if (*n == 0) {
            // Both the end of the body and a failed read leave the loop; this flag tells them
            // apart and picks the status.
            read_ok = true;
            break;
          }
          total += *n;
        }
        // Stored before the answer is written, so the test sees the final count once curl returns.
        consumed = total;
        w.WriteHeader(read_ok ? 200 : 408);
        (void)w.Write(std::to_string(total));
      },
      Defaults(), limits);
  struct Case {
    const char* name;
    size_t size;
  };
  for (const Case& c : {Case{"fits the buffer", 200 * 1024}, Case{"exceeds the buffer", 4 * kMiB}}) {
    SCOPED_TRACE(c.name);
    consumed = 0;
    read_ok = false;
    CurlRequest req;
    req.method = "PUT";
    // A header name without a value makes curl drop that header, so it sends the body at once and
    // does not wait for a 100 Continue.
    req.headers = {"Expect:"};
    req.body = std::string(c.size, 'b');
    req.timeout = 10s;
    CurlResponse r = NewCurl().Do(req);
    EXPECT_TRUE(read_ok.load());
    ASSERT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(consumed.load(), c.size);
  }
}

// A client that leaves cancels its request's statement on the server.
class DisconnectTest : public ambry::testing::PostgresTest {
 protected:
  // The pointer is still null when a test ended before it created its server.
  void TearDown() override {
    if (server_) (void)server_->Shutdown();
  }
  ambry::testing::TlsCerts certs_;
  std::unique_ptr<lib::http::server::Server> server_;
};

// Closes the client during a 30 s statement and checks three views of it: the handler's Exec is
// cancelled, its later Write fails, and a second database connection sees the statement gone.
TEST_F(DisconnectTest, ClientLeavingCancelsRunningStatement) {
  struct Outcome {
    int pid = 0;
    Error exec;
    Clock::duration exec_took{};
    Error write;
  };
  std::promise<Outcome> outcome;
  std::atomic<int> pid{0};
  Settings s;
  s.certificate_file = certs_.server_cert();
  s.key_file = certs_.server_key();
  s.ca_file = certs_.ca_file();
  s.io_threads = 2;
  s.workers = 2;
  server_ = std::make_unique<lib::http::server::Server>(s, [&](ResponseWriter& w, Request& r) {
    Outcome o;
    // The request's context goes to Dial and to Exec; it is the link by which a departing client
    // reaches the statement.
    Result<sql::pg::Conn> c = sql::pg::Dial(r.context, sql::pg::SuiteSettings());
    if (!c.ok()) {
      o.exec = c.error();
      outcome.set_value(o);
      return;
    }
    o.pid = c->BackendPID();
    // Published before Exec blocks, since the test needs the backend's id while the statement
    // runs.
    pid = o.pid;
    const auto start = Clock::now();
    o.exec = c->Exec(r.context, "SELECT pg_sleep(30)").error();
    o.exec_took = Clock::now() - start;
    o.write = w.Write("too late");
    outcome.set_value(o);
  });
  ASSERT_FALSE(server_->Start());

  {
    TlsSocket client;
    ASSERT_EQ(client.Connect(certs_, server_->Port()), "");
    ASSERT_TRUE(client.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (pid.load() == 0) std::this_thread::sleep_for(5ms);
    // The id appears shortly before the statement is sent, so seeing it does not yet prove that
    // the statement runs; the first query below does.
    std::this_thread::sleep_for(300ms);  // the statement is running
    Result<sql::pg::Conn> observer = sql::pg::Dial(Context(), sql::pg::SuiteSettings());
    ASSERT_TRUE(observer.ok()) << observer.error().Message();
    // The observer's own query text contains pg_sleep as well, but it runs under another backend
    // id, so it does not count itself.
    const std::string active = "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' "
                               "AND query LIKE '%pg_sleep%'";
    Result<sql::pg::Row> before = observer->QueryRow(Context(), active, {std::to_string(pid.load())});
    ASSERT_TRUE(before.ok()) << before.error().Message();
    EXPECT_EQ(before->Text(0), "1");

    client.Close();  // the client goes away
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const Outcome o = f.get();
    EXPECT_TRUE(o.exec.Is(Canceled())) << o.exec.Message();
    // Far less than the 30 s of the sleep, so the statement did not end by itself.
    EXPECT_LT(o.exec_took, 10s);
    EXPECT_TRUE(o.write.Is(ErrClientClosed())) << o.write.Message();

    std::string count = "1";
    // The backend may take a moment to stop after Exec has returned, so the count is polled up to
    // 100 times, 50 ms apart.
    for (int i = 0; i < 100 && count != "0"; ++i) {
      Result<sql::pg::Row> after = observer->QueryRow(Context(), active, {std::to_string(o.pid)});
      ASSERT_TRUE(after.ok()) << after.error().Message();
      count = std::string(after->Text(0));
      if (count != "0") std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(count, "0");
  }
}

}  // namespace
}  // namespace lib::http::server
