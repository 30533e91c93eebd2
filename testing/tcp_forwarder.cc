#include "testing/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace ambry::testing {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Writes all of data; false when the peer is gone.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpForwarder::TcpForwarder(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "tcp forwarder: cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpForwarder::~TcpForwarder() {
  stopping_ = true;
  Cut();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pipes;
  {
    std::lock_guard lock(mu_);
    pipes.swap(pipes_);
  }
  for (std::thread& t : pipes) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TcpForwarder::Cut() {
  std::lock_guard lock(mu_);
  cut_ = true;
  // The pipe threads see the end of their sockets and close them.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpForwarder::Restore() { cut_ = false; }

void TcpForwarder::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (cut_ || stopping_) {
      ::close(client);
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    // A cut that came during the dial ends this connection too.
    if (cut_ || stopping_) {
      ::close(server);
      ::close(client);
      continue;
    }
    ++connections_;
    open_.insert(client);
    open_.insert(server);
    pipes_.emplace_back([this, client, server] { pipe(client, server); });
  }
}

void TcpForwarder::pipe(int client, int server) {
  char buf[16384];
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool open = true;
  while (open && !stopping_) {
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      open = n > 0 && writeAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  std::lock_guard lock(mu_);
  open_.erase(client);
  open_.erase(server);
  ::close(client);
  ::close(server);
}

}  // namespace ambry::testing
