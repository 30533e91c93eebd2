// Request bodies that arrive slowly: small ones are read before a worker is
// taken, streamed ones are answered 408 when they stall or trickle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/server/server.h"
#include "lib/http/server/server_fixture_test.h"

namespace lib::http::server {
namespace {

using namespace std::chrono_literals;
using ambry::testing::CurlResponse;
using ambry::testing::TlsSocket;
using Clock = std::chrono::steady_clock;

// Answers the size of the body it read, or "failed".
HandlerFunc bodySize(std::atomic<int>* failures = nullptr) {
  return [failures](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.body ? ReadAll(*r.body) : Result<std::string>(std::string());
    if (!body.ok()) {
      if (failures) ++*failures;
      w.WriteHeader(400);
      (void)w.Write("failed");
      return;
    }
    (void)w.Write(std::to_string(body->size()));
  };
}

std::string post(size_t length) {
  return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(ServerTest, SlowSmallBodiesHoldNoWorker) {
  Settings s = Defaults();
  s.workers = 2;
  s.queue_limit = 2;
  Start(bodySize(), s);
  constexpr int kSlow = 40;  // ten times the workers and the queue together
  std::vector<std::unique_ptr<TlsSocket>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<TlsSocket>());
    ASSERT_EQ(slow.back()->Connect(certs(), server_->Port()), "");
    ASSERT_TRUE(slow.back()->Write(post(1000) + "x"));
  }
  std::this_thread::sleep_for(200ms);
  auto curl = NewCurl();
  for (const char* path : {"/ordinary", "/health"}) {
    const Clock::time_point start = Clock::now();
    CurlResponse r = curl.Get(path);
    EXPECT_EQ(r.code, 0) << r.error;
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_LT(Clock::now() - start, 1s) << path;
  }
  // A slow body that completes reaches its handler whole.
  ASSERT_TRUE(slow[0]->Write(std::string(999, 'y')));
  std::string got;
  for (int i = 0; i < 50 && got.find("\r\n\r\n1000") == std::string::npos; ++i) (void)slow[0]->Read(got, 100ms);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\n1000"), std::string::npos) << got;
}

// Bodies of every size, declared or chunked, one after another on one
// connection: the body buffer grows, is kept or is let go between them, and
// each handler reads its body whole and unchanged.
TEST_F(ServerTest, BodiesOfChangingSizesOnOneConnectionArriveWhole) {
  Start(
      [](ResponseWriter& w, Request& r) {
        Result<std::string> body = ReadAll(*r.body);
        (void)w.Write(body.ok() ? std::to_string(std::hash<std::string>{}(*body)) : "failed");
      },
      Defaults());
  struct Case {
    size_t length;
    bool chunked;
  };
  const Case cases[] = {{10, false},    {300000, false}, {5, false},     {20000, false}, {1, false},
                        {70000, true},  {3, false},      {16384, false}, {16385, false}, {100, true}};
  TlsSocket sock;
  ASSERT_EQ(sock.Connect(certs(), server_->Port()), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.chunked ? " chunked" : ""));
    std::string body(c.length, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + c.length) % 26);
    std::string wire;
    if (c.chunked) {
      wire = "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 9000) {
        const std::string piece = body.substr(at, 9000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        wire += size + piece + "\r\n";
      }
      wire += "0\r\n\r\n";
    } else {
      wire = post(c.length) + body;
    }
    ASSERT_TRUE(sock.Write(wire));
    const std::string want = "\r\n\r\n" + std::to_string(std::hash<std::string>{}(body));
    std::string got;
    for (int i = 0; i < 50 && got.find(want) == std::string::npos; ++i) (void)sock.Read(got, 100ms);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
}

TEST_F(ServerTest, BodiesThatStallOrTrickleAreAnswered408AndClosed) {
  Limits limits;
  limits.read_timeout = 600ms;
  limits.pre_read_body = 100;
  limits.body_idle_timeout = 400ms;
  limits.body_rate_grace = 400ms;
  limits.min_body_rate = 1000;
  std::atomic<int> failures{0};
  Start(bodySize(&failures), Defaults(), limits);
  struct Case {
    const char* name;
    size_t length;
    int pieces;  // of 10 bytes, one every 100 ms, after the header
    bool handler;  // the handler ran (and its read failed)
  };
  const Case cases[] = {
      {"a small body past the read limit, never handed to a worker", 50, 1, false},
      {"a streamed body that stops", 100000, 1, true},
      {"a streamed body below the lowest rate", 100000, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int failedBefore = failures.load();
    TlsSocket sock;
    ASSERT_EQ(sock.Connect(certs(), server_->Port()), "");
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(sock.Write(post(c.length)));
    std::string got;
    bool closed = false;
    for (int i = 0; i < c.pieces && !closed && Clock::now() - start < 5s; ++i) {
      (void)sock.Write(std::string(10, 'z'));
      closed = !sock.Read(got, 100ms);
    }
    if (!closed) closed = sock.ReadUntilClosed(got, 5s);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(got.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << got;
    for (int i = 0; i < 100 && failures.load() == failedBefore && c.handler; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(failures.load() - failedBefore, c.handler ? 1 : 0);
  }
  // A streamed body that keeps coming is read to its end.
  auto curl = NewCurl();
  ambry::testing::CurlRequest big;
  big.method = "POST";
  big.path = "/big";
  big.body = std::string(300000, 'b');
  CurlResponse r = curl.Do(big);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "300000");
}

}  // namespace
}  // namespace lib::http::server
