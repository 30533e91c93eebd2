// Test support: a TCP forwarder on 127.0.0.1, port 0, in front of a server
// on 127.0.0.1 (PostgreSQL, say), so a test can make the server unreachable
// and reachable again without stopping it. Cut closes every forwarded
// connection and closes new ones at once until Restore.
// Thread-safe: connections are served on threads of their own; Cut,
// Restore and Connections may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ambry::testing {

class TcpForwarder {
 public:
  // Listens at once; a failure to listen fails the calling test.
  explicit TcpForwarder(int target_port);
  // Closes the listener and every connection and joins their threads.
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int Port() const { return port_; }
  void Cut();
  void Restore();
  // Connections accepted and forwarded so far.
  int Connections() const { return connections_.load(); }

 private:
  void acceptLoop();
  void pipe(int client, int server);

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::set<int> open_;                // sockets of live connections; guarded by mu_
  std::vector<std::thread> pipes_;    // guarded by mu_
  std::thread acceptor_;
};

}  // namespace ambry::testing
