/*
 * Runs a real server per test on a free local port and drives it over TLS, either with a libcurl
 * client that keeps its connection between requests or with a raw socket where exact bytes and
 * timing matter. Handlers run on the server's worker threads while the test body checks from its
 * own, so what they share goes through a mutex, atomics, promises or a gate. Tests that need a
 * busy server start the request in std::async and wait until the handler reports it was entered
 * before going on. Time checks leave slack on both sides of the configured limit.
 */
#include "lib/http/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "lib/http/errors.h"
#include "lib/http/server/server_fixture_test.h"

namespace lib::http::server {
namespace {

using namespace std::chrono_literals;
using ambry::testing::CurlRequest;
using ambry::testing::CurlResponse;
using ambry::testing::TlsSocket;
using Clock = std::chrono::steady_clock;

// The lambda holds its own copy of the text, because the handler runs on worker threads long after
// the argument is gone.
HandlerFunc answer(std::string body) {
  return [body](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(body);
  };
}

TEST_F(ServerTest, ServesRequestsOverVerifiedTls) {
  std::mutex mu;
  std::vector<std::string> seen;
  Start([&](ResponseWriter& w, Request& r) {
    Result<std::string> body = ReadAll(*r.body);
    {
      std::lock_guard l(mu);
      seen.push_back(r.method + " " + r.target + " " + std::string(r.headers.Get("X-Test")) + " " +
                     (body.ok() ? *body : body.error().Message()) + " " +
                     (r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "local" : r.remote_addr));
    }
    w.Header().Set("X-Answer", "yes");
    w.WriteHeader(201);
    (void)w.Write(R"({"ok":true})");
  });
  auto curl = NewCurl();
  CurlRequest req;
  req.method = "POST";
  req.path = "/a/b?c=1";
  req.headers = {"X-Test: t1"};
  req.body = "payload";
  CurlResponse r = curl.Do(req);
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.Header("X-Answer"), "yes");
  // The handler sets no length; {"ok":true} is 11 bytes, and the server fills the field in itself
  // because the handler finished before the answer had to be sent in pieces.
  EXPECT_EQ(r.Header("Content-Length"), "11");  // ended within its first chunk
  EXPECT_EQ(r.new_connections, 1);

  // The connection is kept and reused.
  CurlResponse again = curl.Get("/second");
  ASSERT_EQ(again.code, 0) << again.error;
  EXPECT_EQ(again.new_connections, 0);
  std::lock_guard l(mu);
  // The second request has neither X-Test nor a body, so two empty fields leave three spaces in a
  // row before "local".
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /a/b?c=1 t1 payload local", "GET /second   local"}));
}

TEST_F(ServerTest, HeadAndNoBodyAnswers) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/empty") {
      w.WriteHeader(204);
      return;
    }
    (void)w.Write("twelve bytes");
  });
  auto curl = NewCurl();
  CurlRequest head;
  head.method = "HEAD";
  CurlResponse h = curl.Do(head);
  ASSERT_EQ(h.code, 0) << h.error;
  // A HEAD answer announces the length a GET would have, here the 12 bytes the handler wrote,
  // though the bytes themselves are dropped.
  EXPECT_EQ(h.Header("Content-Length"), "12");
  // Body bytes sent here would be taken by the client as the start of the next answer on the same
  // connection.
  EXPECT_EQ(h.body, "");
  CurlResponse e = curl.Get("/empty");
  ASSERT_EQ(e.code, 0) << e.error;
  EXPECT_EQ(e.status, 204);
  // HTTP forbids Content-Length on a 204, so not even a zero may appear.
  EXPECT_EQ(e.Header("Content-Length"), "");
  EXPECT_EQ(curl.Get("/").body, "twelve bytes");  // still in step after both
}

TEST_F(ServerTest, HeaderLimit) {
  Start(answer("{}"));
  struct Case {
    const char* name;
    size_t value_size;
    const char* status_line;
  };
  // The limit of 512 * 1024 = 524288 bytes covers the request line and fields together. A value of
  // 511 KiB is 523264 bytes, and the roughly 36 bytes around it still fit; a value of 512 KiB uses
  // up the limit alone, so the rest pushes it over.
  const Case cases[] = {
      {"small", 100, "HTTP/1.1 200 OK\r\n"},
      {"one field over 64 KiB", 100 * 1024, "HTTP/1.1 200 OK\r\n"},
      {"just under 512 KiB", 511 * 1024, "HTTP/1.1 200 OK\r\n"},
      {"just over 512 KiB", 512 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"far over", 3 * 1024 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  // libcurl stops sending a request header after about 128 KiB, so the
  // header is sent by hand.
  for (const Case& c : cases) {
    // A new connection for each case keeps one case's answer out of the next one's bytes.
    TlsSocket s;
    ASSERT_EQ(s.Connect(certs(), server_->Port()), "") << c.name;
    ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(c.value_size, 'h') + "\r\n\r\n"))
        << c.name;
    std::string got;
    s.Read(got, 5s);
    EXPECT_EQ(got.substr(0, std::strlen(c.status_line)), c.status_line) << c.name;
  }
  auto curl = NewCurl();
  CurlRequest req;
  // 100 KiB stays below the size at which libcurl gives up, so a header this large is also checked
  // through an ordinary client.
  req.headers = {"X-Big: " + std::string(100 * 1024, 'h')};
  CurlResponse r = curl.Do(req);
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
}

TEST_F(ServerTest, SlowHeaderIsClosedAtTheReadLimit) {
  Limits limits;
  limits.read_timeout = 600ms;
  Start(answer("{}"), Defaults(), limits);
  TlsSocket s;
  ASSERT_EQ(s.Connect(certs(), server_->Port()), "");
  const auto start = Clock::now();
  // No blank line follows, so the header stays unfinished and the handler is never reached.
  ASSERT_TRUE(s.Write("GET / HTTP/1.1\r\nHost: x\r\n"));
  std::string got;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(s.Write("X-Slow: a\r\n"));  // trickling bytes do not extend the limit
  }
  EXPECT_TRUE(s.ReadUntilClosed(got, 5s));
  const auto took = Clock::now() - start;
  // The limit of 600 ms runs from the accept, but this clock starts after the handshake, so the
  // close may be seen somewhat earlier than 600 ms.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  // The connection is closed without an answer, not even an error status.
  EXPECT_EQ(got, "");
}

TEST_F(ServerTest, IdleKeptAliveConnectionIsClosed) {
  Settings s = Defaults();
  s.cleanup_timeout = 300ms;
  Start(answer("{}"), s);

  TlsSocket sock;
  ASSERT_EQ(sock.Connect(certs(), server_->Port()), "");
  ASSERT_TRUE(sock.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(sock.Read(got, 2s));
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  const auto start = Clock::now();
  EXPECT_TRUE(sock.ReadUntilClosed(got, 5s));
  // The server may begin counting the idle time before the client has read the answer, hence 250
  // ms for a limit of 300 ms.
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 2s);

  auto curl = NewCurl();
  ASSERT_EQ(curl.Get("/").code, 0);
  EXPECT_EQ(curl.Get("/").new_connections, 0);  // quick reuse is fine
  // Well past the 300 ms idle limit, so the next request finds the kept connection closed and the
  // client has to open another.
  std::this_thread::sleep_for(700ms);
  CurlResponse late = curl.Get("/");
  ASSERT_EQ(late.code, 0) << late.error;
  EXPECT_EQ(late.new_connections, 1);
}

// Reads from sock until out holds needle; false when it does not in time.
bool readUntil(TlsSocket& sock, std::string& out, std::string_view needle, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // The text is searched before the clock is looked at, so a needle already in out succeeds even
  // with no time left.
  while (out.find(needle) == std::string::npos) {
    // Short reads let the deadline be checked again at least about every 100 ms; a failed read
    // ends the wait early.
    if (Clock::now() >= end || !sock.Read(out, 100ms)) return false;
  }
  return true;
}

// Requests on one kept-alive connection are answered once each and in
// order, however they arrive: one after another's answer (answers the
// workers write themselves), several in one write, or the next one while
// an answer is being made. Shutdown then ends the idle connection at once.
TEST_F(ServerTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> writes;  // the paths of each write's requests
    bool wait_each;                                // for the answers before the next write
  };
  const std::vector<Case> cases = {
      {"one after another", {{"/a"}, {"/b"}, {"/c"}}, true},
      {"three in one write", {{"/a", "/b", "/c"}}, false},
      {"the next while a slow one runs", {{"/slow"}, {"/b"}, {"/c"}}, false},
      {"a slow one and the next in one write", {{"/slow", "/b"}, {"/c"}}, false},
  };
  // The angle brackets mark where each body begins and ends, so the bodies can be picked out of
  // the raw bytes without parsing headers.
  const auto body = [](std::string_view path) { return "<" + std::string(path) + ">"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start([&](ResponseWriter& w, Request& r) {
      // Longer than the 50 ms pauses between writes: with /slow sent at 0 ms, /b arrives at about
      // 50 ms and /c at about 100 ms, both while the first answer is still being made.
      if (r.Path() == "/slow") std::this_thread::sleep_for(200ms);
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(body(r.Path()));
    });
    TlsSocket sock;
    ASSERT_EQ(sock.Connect(certs(), server_->Port()), "");
    std::string got;
    std::vector<std::string> want;
    for (const std::vector<std::string>& paths : c.writes) {
      std::string requests;
      for (const std::string& path : paths) {
        requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        want.push_back(body(path));
      }
      ASSERT_TRUE(sock.Write(requests));
      if (c.wait_each) {
        ASSERT_TRUE(readUntil(sock, got, want.back(), 2s)) << got;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(readUntil(sock, got, want.back(), 3s)) << got;
    // Leaves time for a surplus answer to arrive, which would then be counted below; the read must
    // also succeed with nothing new to fetch.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sock.Read(got, 50ms));
    std::vector<std::string> bodies;
    size_t statuses = 0;
    for (size_t at = got.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = got.find("HTTP/1.1 200 OK\r\n", at + 1)) {
      ++statuses;
    }
    for (size_t at = got.find('<'); at != std::string::npos; at = got.find('<', at + 1)) {
      // For "</b>" starting at position p the closing bracket is at p + 3, so the length is 3 + 1
      // = 4 and both brackets are kept.
      bodies.push_back(got.substr(at, got.find('>', at) - at + 1));
    }
    EXPECT_EQ(bodies, want) << got;
    EXPECT_EQ(statuses, want.size()) << got;

    const auto start = Clock::now();
    EXPECT_FALSE(server_->Shutdown());
    // Far below the 5 s grace of Defaults, so an idle connection that merely waited out the grace
    // would fail here.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(sock.ReadUntilClosed(got, 2s));
    // Start builds the new server before it lets go of the old one, so without this two would
    // exist at once in the next round.
    server_.reset();
  }
}

TEST_F(ServerTest, KeepAliveOffClosesAfterEachAnswer) {
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Settings s = Defaults();
    s.http2 = h2;
    s.keep_alive = false;
    Start(answer("{}"), s);
    auto curl = NewCurl();
    for (int i = 0; i < 2; ++i) {
      CurlResponse r = curl.Get("/");
      ASSERT_EQ(r.code, 0) << r.error;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.http_version, h2 ? 2 : 11);
      EXPECT_EQ(r.new_connections, 1) << "request " << i;
      // HTTP/2 has no Connection field, so the header is checked for HTTP/1.1 alone.
      if (!h2) {
        EXPECT_EQ(r.Header("Connection"), "close");
      }
    }
    (void)server_->Shutdown();
  }
}

// With the limit reached, a further client is not served until a served
// connection closes.
TEST_F(ServerTest, ListenLimitHoldsFurtherConnectionsBack) {
  Settings s = Defaults();
  s.listen_limit = 1;
  Start(answer("{}"), s);
  // Sends no request: a connection takes its slot from the accept on, so an idle one is enough to
  // use up the limit of 1.
  auto holder = std::make_unique<TlsSocket>();
  ASSERT_EQ(holder->Connect(certs(), server_->Port()), "");
  auto waiting = std::async(std::launch::async, [&] {
    CurlRequest req;
    req.timeout = 10s;
    return NewCurl().Do(req);
  });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  holder.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  CurlResponse r = waiting.get();
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.status, 200);
  // The slot of a finished connection is given back too.
  CurlResponse again = NewCurl().Get("/");
  ASSERT_EQ(again.code, 0) << again.error;
}

TEST_F(ServerTest, FullAdmissionQueueAnswers503ThenRecovers) {
  Settings s = Defaults();
  // One request running and one waiting fill the server: /block takes the worker, /queued the
  // queue place, and /refused is the one too many.
  s.workers = 1;
  s.queue_limit = 1;
  Gate gate;
  std::atomic<int> entered{0};
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/block") {
          ++entered;
          gate.Wait();
        }
        (void)w.Write("done");
      },
      s);
  auto blocked = std::async(std::launch::async, [&] { return NewCurl().Get("/block"); });
  while (entered.load() == 0) std::this_thread::sleep_for(5ms);
  auto queued = std::async(std::launch::async, [&] { return NewCurl().Get("/queued"); });
  std::this_thread::sleep_for(200ms);  // the second request waits in the queue

  auto curl = NewCurl();
  CurlResponse busy = curl.Get("/refused");
  ASSERT_EQ(busy.code, 0) << busy.error;
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.Header("Content-Type"), "application/json");
  EXPECT_EQ(busy.body, R"({"code":503,"message":"server busy, try again later"})");

  // Frees the single worker, which finishes /block and can then take /queued.
  gate.Open();
  EXPECT_EQ(blocked.get().body, "done");
  EXPECT_EQ(queued.get().body, "done");
  CurlResponse after = curl.Get("/after");
  ASSERT_EQ(after.code, 0) << after.error;
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.new_connections, 0);  // the 503 kept the connection
}

TEST_F(ServerTest, GracefulShutdownDrainsRequestInFlight) {
  std::atomic<int> entered{0};
  Start([&](ResponseWriter& w, Request&) {
    ++entered;
    std::this_thread::sleep_for(400ms);
    (void)w.Write("finished");
  });
  const int port = server_->Port();
  auto idle = NewCurl();
  ASSERT_EQ(idle.Get("/").code, 0);  // leaves an idle kept-alive connection
  // The warm-up request counted too; without the reset the loop below would end at once and
  // Shutdown could run before /slow reached its handler.
  entered = 0;
  auto inflight = std::async(std::launch::async, [&] { return NewCurl().Get("/slow"); });
  while (entered.load() == 0) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  Error err = server_->Shutdown();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_LT(Clock::now() - start, 3s);  // the idle connection did not hold it up
  CurlResponse r = inflight.get();
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.body, "finished");
  // Tells the client not to reuse the connection, although keep-alive is on, because the server is
  // draining.
  EXPECT_EQ(r.Header("Connection"), "close");

  ambry::testing::Curl late(certs(), port);
  EXPECT_NE(late.Get("/").code, 0);  // no longer accepting
  EXPECT_FALSE(server_->Shutdown());  // later calls get the same outcome
}

TEST_F(ServerTest, ShutdownCutsRequestOutlivingTheGrace) {
  Settings s = Defaults();
  s.graceful_timeout = 300ms;
  std::atomic<int> entered{0};
  std::promise<Error> write_err;
  std::promise<bool> cancelled;
  Start(
      [&](ResponseWriter& w, Request& r) {
        ++entered;
        (void)w.Write("begun");
        (void)w.Flush();
        // Returns once the context is cancelled, which here happens when the 300 ms grace runs
        // out. A promise can be set just once, so this handler must serve a single request.
        cancelled.set_value(r.context.WaitFor(10s));
        write_err.set_value(w.Write("more"));
      },
      s);
  CurlRequest req;
  std::atomic<bool> got_start{false};
  // Data reaching the client shows the answer has begun, so Shutdown meets a response that is
  // partly sent and can no longer be replaced by an error status.
  req.on_data = [&](std::string_view) {
    got_start = true;
    return true;
  };
  auto curl = NewCurl();
  auto inflight = std::async(std::launch::async, [&] { return curl.Do(req); });
  while (!got_start.load()) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  Error err = server_->Shutdown();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Message();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_NE(inflight.get().code, 0);  // the answer was cut
  auto c = cancelled.get_future();
  ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c.get());
  // Waits for the handler's second write, which reports the client as gone even though it was the
  // server that cut the connection.
  EXPECT_TRUE(write_err.get_future().get().Is(ErrClientClosed()));
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServerGoesOn) {
  Start([](ResponseWriter& w, Request& r) {
    // Thrown before anything is written, so the status can still become 500.
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    (void)w.Write("fine");
  });
  auto curl = NewCurl();
  CurlResponse r = curl.Get("/throw");
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(curl.Get("/").body, "fine");
}

TEST_F(ServerTest, ResponseHeaderValuesCannotSplitTheAnswer) {
  Start([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Echo", "a\r\nSet-Cookie: evil=1");
    (void)w.Write("{}");
  });
  auto curl = NewCurl();
  CurlResponse r = curl.Get("/");
  ASSERT_EQ(r.code, 0) << r.error;
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  // CR and LF each turn into a space, which gives the two spaces after "a" and keeps the rest
  // inside the same field.
  EXPECT_EQ(r.Header("X-Echo"), "a  Set-Cookie: evil=1");
}

}  // namespace
}  // namespace lib::http::server
