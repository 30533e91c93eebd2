// Test support: a TCP forwarder on 127.0.0.1, port 0, in front of another
// local port (the test PostgreSQL, say). While refusing, it cuts every
// forwarded connection and closes new ones at once, as a stopped server
// would; a client then sees the peer go away.
// Thread-safe: SetRefusing may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace ambry::testing {

class TcpForwarder {
 public:
  // Fails the calling test when it cannot listen.
  explicit TcpForwarder(int target_port);
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int Port() const { return port_; }
  void SetRefusing(bool refusing);
  // Connections accepted so far, refused ones included.
  int Accepted() const { return accepted_.load(); }

 private:
  void acceptLoop();
  void pump(int client, int server);
  void cutAll();

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written to end the accept loop
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  std::mutex mu_;
  std::set<int> open_;                // guarded by mu_: sockets of live pairs
  std::vector<std::thread> pumps_;    // guarded by mu_
};

}  // namespace ambry::testing
