// Test support for the server's tests: a test CA shared by the suite and a
// server started on 127.0.0.1, port 0, with its certificate.
// Not thread-safe: used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "lib/http/server/server.h"
#include "testing/https_client.h"
#include "testing/tls_certs.h"

namespace lib::http::server {

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new ambry::testing::TlsCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown();
    server_.reset();
  }

  static const ambry::testing::TlsCerts& certs() { return *certs_; }

  static Settings Defaults() {
    Settings s;
    s.certificate_file = certs_->server_cert();
    s.key_file = certs_->server_key();
    s.ca_file = certs_->ca_file();
    s.io_threads = 2;
    s.workers = 4;
    s.queue_limit = 8;
    s.graceful_timeout = std::chrono::seconds(5);
    return s;
  }

  // Starts a server; a failure to start fails the test.
  Server& Start(HandlerFunc handler, Settings s = Defaults(), Limits limits = kLimits) {
    server_ = std::make_unique<Server>(std::move(s), std::move(handler), limits);
    Error err = server_->Start();
    EXPECT_FALSE(err) << err.Message();
    return *server_;
  }

  ambry::testing::Curl NewCurl(bool client_cert = true) {
    return ambry::testing::Curl(*certs_, server_->Port(), client_cert);
  }

  std::unique_ptr<Server> server_;
  static inline ambry::testing::TlsCerts* certs_ = nullptr;
};

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when d passed first.
  bool Wait(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Resident set size of this process, bytes.
inline size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace lib::http::server
