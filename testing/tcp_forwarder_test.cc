/*
 * Checks the forwarder end to end against a small echo server: a live connection is cut when
 * refusing starts, a new one ends without an echo, and a third works once refusing is lifted. The
 * helpers dial a port and send a text, then collect the reply until it is complete or the
 * connection ends.
 */
#include "testing/tcp_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ambry::testing {
namespace {

// Answers every connection by echoing what it reads.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit brings the loop back to stop_ even when nobody connects, so the
        // destructor's join can return.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // The thread holds its own copy of c and touches no member, so it may outlive the server
        // object.
        std::thread([c] {
          char buf[256];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // With a 5 second receive limit, a connection that is never closed gives a failed recv instead
  // of a hanging test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What one write of text gives back: the echo, or "" when the connection ended.
std::string roundTrip(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[256];
  // TCP may deliver the echo in pieces, so reading goes on until as many bytes are back as were
  // sent.
  while (got.size() < text.size()) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(TcpForwarder, RefusingEndsLiveConnectionsAndNewOnesUntilLifted) {
  EchoServer echo;
  TcpForwarder fwd(echo.port());
  const int live = dial(fwd.Port());
  ASSERT_GE(live, 0);
  EXPECT_EQ(roundTrip(live, "ping"), "ping");

  fwd.SetRefusing(true);
  char byte;
  // Exactly 0 means an orderly end of the stream; a timeout would give -1 and fail here.
  EXPECT_EQ(::recv(live, &byte, 1, 0), 0) << "the live connection is closed";
  ::close(live);
  const int during = dial(fwd.Port());
  // The dial succeeds even while refusing, because the listening socket stays open; the refusal
  // shows only as an end without an echo.
  ASSERT_GE(during, 0);
  EXPECT_EQ(roundTrip(during, "x"), "");
  ::close(during);

  fwd.SetRefusing(false);
  const int after = dial(fwd.Port());
  ASSERT_GE(after, 0);
  EXPECT_EQ(roundTrip(after, "back again"), "back again");
  ::close(after);
  // The three dials are live, during and after; the refused one counts because the forwarder
  // counts before it looks at the flag.
  EXPECT_EQ(fwd.Accepted(), 3);
}

}  // namespace
}  // namespace ambry::testing
