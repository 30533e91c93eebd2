/*
 * Runs a small blocking HTTP/1.1 server on one thread. The constructor opens the listening socket
 * and starts the thread; serve then accepts a connection, parses one request, records it, calls
 * the handler, writes the answer and closes. Since connections are taken one at a time, a slow
 * handler holds up the next client. The destructor raises a flag that the accept loop polls.
 */
#include "testing/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ambry::testing {

namespace {

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The caller owns the returned descriptor.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("stand-in: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads one request; false when the peer sent none that parses.
bool readRequest(int fd, StandInRequest& r) {
  std::string data;
  char buf[4096];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target lies between the first and last space: in "GET /a?b HTTP/1.1" these are at 3 and 8,
  // giving "/a?b". With a single space both searches agree and the request is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t content_length = 0;
  // Each round drops the line just handled, starting with the request line, and stops after the
  // last header, which has no line end left in head.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view field = head.substr(0, line_end);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    // strncasecmp compares just colon characters, so a shorter name such as "Content" would match
    // without the length test.
    if (strncasecmp(field.data(), "content-length", colon) == 0 && colon == 14) {
      content_length = std::strtoul(std::string(value).c_str(), nullptr, 10);
    }
  }
  // The reads for the head may have taken in part of the body already; only the rest is still to
  // come.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

HttpStandIn::HttpStandIn(Handler handler) : handler_(std::move(handler)) {
  // Listening before the thread starts means the port is known, and clients can connect, as soon
  // as the constructor returns.
  listen_fd_ = listenLoopback(port_);
  thread_ = std::thread([this] { serve(); });
}

HttpStandIn::~HttpStandIn() {
  stopping_ = true;
  // The descriptor is closed after the join because the thread still polls it until it sees the
  // flag, about 20 ms later when idle.
  thread_.join();
  ::close(listen_fd_);
}

std::string HttpStandIn::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<StandInRequest> HttpStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpStandIn::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Limits each receive to five seconds, so a silent client cannot hold the only server thread
    // for good.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    StandInRequest request;
    if (readRequest(fd, request)) {
      {
        // The lock is released before the handler runs, so the handler may itself call Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      StandInResponse response = handler_(request);
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason(response.status)) +
                        "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      out += "\r\n";
      // A HEAD answer keeps the Content-Length of the body it leaves out.
      if (request.method != "HEAD") out += response.body;
      writeAll(fd, out);
    }
    ::close(fd);
  }
}

int UnusedPort() {
  int port = 0;
  ::close(listenLoopback(port));
  return port;
}

}  // namespace ambry::testing
