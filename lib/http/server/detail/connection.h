// A served connection of any protocol, and what it needs from its server:
// the limits, the admission of requests to the worker pool, and the
// registry that graceful shutdown walks.
// Thread-safe: Connection methods may be called from any thread (they post
// to the connection's strand); ConnectionHost methods likewise.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/http/response_writer.h"
#include "lib/http/server/detail/exchange.h"
#include "lib/http/server/settings.h"

namespace lib::http::server::detail {

class Connection {
 public:
  virtual ~Connection() = default;
  // Starts serving; called once, right after the connection is made.
  virtual void Start() = 0;
  // Closes the connection once it has no request in progress.
  virtual void BeginShutdown() = 0;
  // Closes it now, ending any request in progress.
  virtual void Cut() = 0;
};

class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const Limits& limits() const = 0;
  virtual std::chrono::nanoseconds cleanup_timeout() const = 0;
  virtual const HandlerFunc& handler() const = 0;
  // Queues task for a worker; false when the admission queue is full.
  virtual bool Admit(std::function<void()> task) = 0;
  // Counts the bytes of answers waiting to be written.
  virtual std::atomic<int64_t>* buffered_bytes() = 0;
  // The connection closed; called once per connection.
  virtual void Closed(Connection* c) = 0;
  // False: connections close after their first answer.
  virtual bool KeepAlive() const = 0;
  // True once graceful shutdown began: connections stop keeping alive.
  virtual bool ShuttingDown() const = 0;
};

// The body of the 503 a connection answers in the handler's place when the
// admission queue is full.
inline constexpr std::string_view kBusyAnswerBody = R"({"code":503,"message":"server busy, try again later"})";

// How long a connection without a request in progress stays open.
inline std::chrono::nanoseconds IdleTimeout(const ConnectionHost& host) {
  return host.cleanup_timeout() > std::chrono::nanoseconds::zero() ? host.cleanup_timeout()
                                                                   : host.limits().read_timeout;
}

// Queues the handler of req for a worker; false when the admission queue is
// full. An exchange whose connection went away meanwhile is only let go.
inline bool AdmitRequest(ConnectionHost& host, const std::shared_ptr<Request>& req,
                         const std::shared_ptr<Exchange>& ex) {
  return host.Admit([&host, req, ex] {
    if (ex->Closed()) {
      ex->Done();
      return;
    }
    RunHandler(host.handler(), *req, ex);
  });
}

}  // namespace lib::http::server::detail
