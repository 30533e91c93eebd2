// Test support: an OTLP collector over gRPC with TLS on 127.0.0.1 that
// answers the trace and metrics Export calls, records each request with its
// "authorization" value, and can fail the next N calls with UNAVAILABLE.
// Thread-safe: all methods may be called concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ambry::testing {

class Collector {
 public:
  struct Request {
    std::string kind;           // "traces" or "metrics"
    std::string authorization;  // empty when absent
    bool failed = false;        // answered UNAVAILABLE
    std::vector<std::pair<std::string, std::string>> resource;
    std::vector<std::string> names;                // span or metric names
    std::map<std::string, int64_t> sums;           // "name{k=v,...}" to value, metrics only
  };

  // Serves with the PEM certificate chain and key on an ephemeral port; a
  // failure to start fails the calling test.
  Collector(const std::string& certChainPem, const std::string& keyPem);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const;
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
  void FailNext(int n);
  std::vector<Request> Requests() const;
  // Waits until pred holds for the requests so far; false after timeout.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ambry::testing
