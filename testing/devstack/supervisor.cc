/*
 * Runs ambry-vyx as a child process and drives it from a single thread. RunSupervisor reads the
 * secrets and port files, picks two free ports, builds the bootstrap record and launches the
 * program. It then loops: look for an exit, wait briefly for a stop signal, and otherwise let
 * Supervision do one round. Supervision passes the health and ping answers to Readiness and writes
 * the ready file once that is satisfied.
 */
#include "testing/devstack/supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/json/value.h"
#include "testing/devstack/bootstrap.h"
#include "testing/devstack/readiness.h"
#include "testing/devstack/stack_folder.h"
#include "testing/devstack/stop_signals.h"
#include "testing/https_client.h"
#include "testing/supervisor_standin.h"
#include "testing/tls_certs.h"

namespace ambry::testing::devstack {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHealthInterval = std::chrono::seconds(5);
constexpr auto kPingInterval = std::chrono::seconds(1);
// Calls run on the loop's own thread and hold it until they end or time out. A stop signal that
// arrives meanwhile stays pending, being blocked, and is taken by the next WaitStopSignal.
constexpr auto kCallTimeout = std::chrono::seconds(4);

void say(const std::string& line) {
  std::printf("devstack supervisor: %s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "devstack supervisor: %s\n", what.c_str());
  return 1;
}

// Two distinct free ports on 127.0.0.1 (held together while chosen).
bool freePorts(int& a, int& b) {
  // -1 marks a socket that was never opened, so the closing loop skips it when the first round
  // fails.
  int fds[2] = {-1, -1};
  int ports[2] = {0, 0};
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, which asks the kernel for any free port; getsockname then
    // tells which one it gave.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok = fds[i] >= 0 && ::bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ports[i] = ntohs(addr.sin_port);
  }
  // Both are released so that ambry-vyx can bind the ports itself.
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  a = ports[0];
  b = ports[1];
  return ok;
}

class Supervision {
 public:
  // dir and certs are kept by reference, so the caller's objects must outlive this one; the two
  // tokens are owned.
  Supervision(const std::string& dir, TlsCerts& certs, int control, int api, std::string token, std::string session)
      : dir_(dir), certs_(certs), control_(control), api_(api), token_(std::move(token)),
        session_(std::move(session)) {}

  // One round of the loop while no stop signal came.
  void Round() {
    const auto now = Clock::now();
    if (now >= next_health_) {
      // Counted from now, not from the previous due time, so missed polls are not made up: one due
      // at 10 s but reached at 12 s sets the next for 17 s.
      next_health_ = now + kHealthInterval;
      pollHealth();
    }
    // Pings end once the stack is announced, while the health polls go on.
    if (!announced_ && now >= next_ping_) {
      next_ping_ = now + kPingInterval;
      ping();
    }
    if (!announced_ && readiness_.Ready()) {
      // Set before the write, so a ready file that cannot be written is reported once and not
      // tried again.
      announced_ = true;
      if (lib::Error err = WriteFile(Path(dir_, kReadyFile), "ready\n")) say(err.Message());
      say("ambry-vyx is ready");
    }
  }

 private:
  void pollHealth() {
    CurlRequest r;
    r.path = "/v1/health";
    r.timeout = kCallTimeout;
    Curl curl(certs_, control_);
    CurlResponse got = curl.Do(r);
    readiness_.Health(got.status, got.body);
    const std::string state = got.code != 0 ? "no answer (" + got.error + ")"
                                            : std::to_string(got.status) + " " + got.body;
    // Only a change is logged, so a steady answer gives one line rather than one every 5 s.
    if (state != last_state_) say("health: " + state);
    last_state_ = state;
    // The first 200 sets off both pushes, settings before token. pushed_ is set beforehand and
    // push only logs its outcome, so neither is sent a second time, even after a failure.
    if (got.status == 200 && !pushed_) {
      pushed_ = true;
      push("/v1/settings", R"({"settings":{},"secrets":{}})");
      std::string token = R"({"accessToken":)";
      // AppendQuoted supplies the quotes around the session token, which the literals on either
      // side leave out.
      lib::json::AppendQuoted(token, session_);
      token += R"(,"servicePrincipalID":"ambry-vyx"})";
      push("/v1/token", token);
    }
  }

  void push(const std::string& path, const std::string& body) {
    CurlRequest r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    r.headers = {"Content-Type: application/json"};
    r.timeout = kCallTimeout;
    Curl curl(certs_, control_);
    CurlResponse got = curl.Do(r);
    say("pushed " + path + ": " + (got.code != 0 ? got.error : std::to_string(got.status)));
  }

  void ping() {
    CurlRequest r;
    r.path = "/ambry/ambry/v1beta1/ping";
    // The same token that RunSupervisor gives the program as AMBRYSERVICE_SINGLE_TENANT_TOKEN.
    r.headers = {"Authorization: Bearer " + token_};
    r.timeout = kCallTimeout;
    Curl curl(certs_, api_, false);
    CurlResponse got = curl.Do(r);
    readiness_.Ping(got.status, got.body);
  }

  const std::string& dir_;
  TlsCerts& certs_;
  const int control_, api_;
  const std::string token_, session_;
  Readiness readiness_;
  Clock::time_point next_health_ = Clock::now() + std::chrono::seconds(1);
  Clock::time_point next_ping_ = Clock::now() + std::chrono::seconds(1);
  std::string last_state_;
  bool pushed_ = false;
  bool announced_ = false;
};

}  // namespace

// Failures up to the launch return 1 through fail. After it the only way out is the program's
// exit, so later errors are just logged.
int RunSupervisor(const SupervisorOptions& o) {
  lib::Result<std::string> token = ReadLine(Path(o.dir, kServiceTokenFile));
  if (!token.ok()) return fail(token.error().Message());
  lib::Result<std::string> session = ReadLine(Path(o.dir, kSessionTokenFile));
  if (!session.ok()) return fail(session.error().Message());
  StackPorts ports;
  // The Ostrel and broker parts must have written their port files by now; a missing or malformed
  // one ends the start.
  lib::Result<int> ostrel = ReadPort(Path(o.dir, kOstrelPortFile));
  if (!ostrel.ok()) return fail(ostrel.error().Message());
  lib::Result<int> broker = ReadPort(Path(o.dir, kBrokerPortFile));
  if (!broker.ok()) return fail(broker.error().Message());
  ports.ostrel = *ostrel;
  ports.broker = *broker;
  if (!freePorts(ports.control, ports.api)) return fail("no free ports on 127.0.0.1");
  lib::Result<std::string> bootstrap = LocalBootstrap(o.dir, ports, *session);
  if (!bootstrap.ok()) return fail(bootstrap.error().Message());

  // The program inherits this environment; no thread runs yet.
  ::setenv("AMBRYSERVICE_OPENAPI_SPECPATH", o.specs.c_str(), 1);
  ::setenv("AMBRYSERVICE_SINGLE_TENANT_TOKEN", token->c_str(), 1);

  TlsCerts certs(TlsCerts::Files{CertPath(o.dir, kCA), "", "", CertPath(o.dir, kClient), KeyPath(o.dir, kClient)});
  SupervisorStandIn sup(certs);
  sup.SetOutputFile(Path(o.dir, kProgramLog));
  if (!sup.Launch(o.program, {}, *bootstrap)) return fail("cannot start " + o.program);
  say("started " + o.program + " (control port " + std::to_string(ports.control) + ", API port " +
      std::to_string(ports.api) + ")");
  if (lib::Error err = WriteFile(Path(o.dir, kAPIPortFile), std::to_string(ports.api) + "\n")) say(err.Message());

  Supervision watch(o.dir, certs, ports.control, ports.api, *token, *session);
  int signals = 0;
  for (;;) {
    // A zero limit only asks whether the program has exited; a negative result means it is still
    // running.
    const int status = sup.Wait(std::chrono::milliseconds(0));
    if (status >= 0) {
      say("ambry-vyx exited with status " + std::to_string(status));
      return status;
    }
    // This wait also paces the loop: without a signal, a round starts about every 200 ms plus the
    // time its calls take.
    if (const int sig = WaitStopSignal(std::chrono::milliseconds(200)); sig != 0) {
      ++signals;
      say("signal " + std::to_string(sig) + ": sending SIGTERM to ambry-vyx (" + std::to_string(signals) + ")");
      sup.Signal(SIGTERM);
      continue;
    }
    // Rounds end with the first stop signal, so a program that is shutting down is neither polled
    // nor announced as ready.
    if (signals == 0) watch.Round();
  }
}

}  // namespace ambry::testing::devstack
