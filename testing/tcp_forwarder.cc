/*
 * Relays TCP connections between local clients and one local port, with a switch that makes the
 * target look stopped. An acceptor thread takes each client, dials the target and hands the two
 * sockets to a pump thread, which copies bytes both ways until either side ends. The open sockets
 * and the pump threads are shared under mu_: a cut only shuts sockets down, and the pump that owns
 * a registered pair closes it.
 */
#include "testing/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Writes all of data; false once the peer is gone.
bool writeAll(int fd, const char* data, ssize_t n) {
  // send may take only part of the data, so the loop advances by what was taken: of 100 bytes with
  // 60 sent, the next round offers the last 40.
  while (n > 0) {
    const ssize_t w = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= w;
  }
  return true;
}

}  // namespace

TcpForwarder::TcpForwarder(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into a.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the forwarder cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  // Started last, since acceptLoop reads the descriptors set above. After the early return it is
  // not joinable, which the destructor checks.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpForwarder::~TcpForwarder() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The acceptor must be gone before the cut, or it could still add a pair that nobody shuts down.
  if (acceptor_.joinable()) acceptor_.join();
  cutAll();
  std::vector<std::thread> pumps;
  {
    // The threads are taken out under the lock but joined without it, because a pump needs mu_ to
    // finish.
    std::lock_guard<std::mutex> l(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpForwarder::SetRefusing(bool refusing) {
  // The flag goes up before the cut: a pair registered earlier is in open_, and a later one sees
  // the flag under mu_.
  refusing_ = refusing;
  if (refusing) cutAll();
}

void TcpForwarder::cutAll() {
  std::lock_guard<std::mutex> l(mu_);
  // The pumps see the end and close their sockets.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpForwarder::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (refusing_) {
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
    std::lock_guard<std::mutex> l(mu_);
    // A cut that came during the dial has not seen this pair: end it here.
    if (refusing_ || stopping_) {
      ::close(server);
      ::close(client);
      continue;
    }
    open_.insert(client);
    open_.insert(server);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
  }
}

void TcpForwarder::pump(int client, int server) {
  char buf[16384];
  bool open = true;
  while (open) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      open = n > 0 && writeAll(i == 0 ? server : client, buf, n);
    }
  }
  // Erasing and closing under one lock keeps cutAll from shutting down a descriptor number that
  // has been reused.
  std::lock_guard<std::mutex> l(mu_);
  open_.erase(client);
  open_.erase(server);
  ::close(client);
  ::close(server);
}

}  // namespace ambry::testing
