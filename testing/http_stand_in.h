// Test support: a stand-in HTTP server on a loopback port, for clients of
// outside HTTP services. It answers one request per connection, in turn, with
// what the test's handler returns, and keeps the requests it was sent.
// Thread-safe: the handler runs on the server's own thread; Requests() may be
// called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ambry::testing {

struct StandInRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct StandInResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpStandIn {
 public:
  using Handler = std::function<StandInResponse(const StandInRequest&)>;

  // Listens on 127.0.0.1 at a free port.
  explicit HttpStandIn(Handler handler);
  // Stops listening and waits for the server thread; a handler that blocks
  // must be released first.
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "/") const;
  std::vector<StandInRequest> Requests() const;

 private:
  void serve();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<StandInRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

// A loopback port on which nothing listens (taken and released at once).
int UnusedPort();

}  // namespace ambry::testing
