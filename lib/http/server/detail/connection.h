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

#include "lib/http/response_writer.h"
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

}  // namespace lib::http::server::detail
