// Cancel requests are bounded in time: a server that takes connections but
// never answers the cancel request holds the caller for kCancelTimeout, not
// for as long as the request stays unanswered.
#include "lib/sql/pg/detail/cancel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "lib/sql/pg/conn.h"
#include "lib/sql/pg/pg_settings_test.h"
#include "testing/postgres.h"

namespace lib::sql::pg {
namespace {

using namespace std::chrono_literals;

// A loopback listener that forwards its first connection to the real
// server and leaves every later one in its listen queue: the kernel
// completes those connections, but nothing ever reads from them or answers.
class SilentProxy {
 public:
  SilentProxy(const std::string& host, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &target.sin_addr), 1) << host;
    thread_ = std::thread([this, target] { forwardFirst(target); });
  }
  // Closing the listener resets the connections left in its queue.
  ~SilentProxy() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(listener_);
    ::close(stop_);
  }
  int port() const { return port_; }

 private:
  void forwardFirst(sockaddr_in target) {
    pollfd wait[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(wait, 2, -1) <= 0 || wait[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ADD_FAILURE() << "proxy could not reach the server";
    } else {
      pump(client, server);
    }
    if (client >= 0) ::close(client);
    ::close(server);
  }
  void pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::thread thread_;
};

using CancelTest = ambry::testing::PostgresTest;

TEST_F(CancelTest, UnansweredCancelRequestHoldsTheCallerOnlyBriefly) {
  auto proxy = std::make_unique<SilentProxy>(Server().host, std::stoi(Server().port));
  Settings settings;
  for (const Setting& s : SuiteSettings()) {
    if (s.key == "port") {
      settings.push_back({"port", std::to_string(proxy->port())});
    } else {
      settings.push_back(s);
    }
  }
  // One TCP connection only: no SSL or GSS attempt that could redial.
  settings.push_back({"sslmode", "disable"});
  settings.push_back({"gssencmode", "disable"});
  Result<Conn> c = Dial(Context(), settings);
  ASSERT_TRUE(c) << c.error().Message();
  const int pid = c->BackendPID();
  const int before = detail::CancelsInFlight();

  auto [ctx, stop] = WithTimeout(Context(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  Result<int64_t> r = c->Exec(ctx, "SELECT pg_sleep(60)");
  const auto took = std::chrono::steady_clock::now() - start;
  stop();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << r.error().Message();
  EXPECT_GE(took, detail::kCancelTimeout);
  EXPECT_LT(took, detail::kCancelTimeout + 3s);
  // Without the server's answer the connection is given up.
  EXPECT_FALSE(c->IsValid());
  // The request itself is still waiting for an answer.
  EXPECT_EQ(detail::CancelsInFlight(), before + 1);

  // The statement still runs on the server: end it from a direct session.
  Result<Conn> admin = Dial(Context(), SuiteSettings());
  ASSERT_TRUE(admin) << admin.error().Message();
  EXPECT_TRUE(admin->Exec(Context(), "SELECT pg_terminate_backend($1)", {std::to_string(pid)}));
  *c = Conn();
  proxy.reset();
  // The reset queued connection ends the helper's request.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (detail::CancelsInFlight() > before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(detail::CancelsInFlight(), before);
}

}  // namespace
}  // namespace lib::sql::pg
