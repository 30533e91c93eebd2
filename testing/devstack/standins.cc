#include "testing/devstack/standins.h"

#include <cstdio>
#include <exception>

#include "testing/broker_standin.h"
#include "testing/devstack/stack_folder.h"
#include "testing/devstack/stop_signals.h"
#include "testing/ostrel_standin.h"

namespace ambry::testing::devstack {

namespace {

CloudFake::Options servedWith(const std::string& dir, std::string_view stem) {
  CloudFake::Options o;
  o.certs = TlsCerts::Files{CertPath(dir, kCA), CertPath(dir, stem), KeyPath(dir, stem), "", ""};
  return o;
}

int fail(const char* part, const lib::Error& err) {
  std::fprintf(stderr, "devstack %s: %s\n", part, err.Message().c_str());
  return 1;
}

// A wait that runs out returns 0 and simply starts again, so the 60 s limit does not end the part.
// The signals must be blocked beforehand, or they would kill the process instead of being returned
// here.
void waitForStop(const char* part) {
  int sig = 0;
  while (sig == 0) sig = WaitStopSignal(std::chrono::seconds(60));
  std::printf("devstack %s: stopping (signal %d)\n", part, sig);
  // Standard output is fully buffered when it goes to a file, so the line would otherwise show up
  // late.
  std::fflush(stdout);
}

}  // namespace

int RunOstrel(const std::string& dir) {
  lib::Result<std::string> session = ReadLine(Path(dir, kSessionTokenFile));
  if (!session.ok()) return fail("ostrel", session.error());
  lib::Result<std::string> password = ReadLine(Path(dir, kPasswordFile));
  if (!password.ok()) return fail("ostrel", password.error());
  try {
    // Only the session token is in use: no client signs assertions here.
    OstrelStandIn ostrel("ambry-vyx", "", {}, servedWith(dir, kOstrel));
    ostrel.SetSessionToken(*session);
    ostrel.SetPassword(*password);
    const std::string endpoint = ostrel.Endpoint();
    // Keeps what follows the last colon: an endpoint ending in ":4431" gives "4431". The colon
    // after the scheme is not mistaken for it.
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    if (lib::Error err = WriteFile(Path(dir, kOstrelPortFile), port + "\n")) return fail("ostrel", err);
    std::printf("devstack ostrel: listening at %s\n", endpoint.c_str());
    std::fflush(stdout);
    waitForStop("ostrel");
  } catch (const std::exception& e) {
    return fail("ostrel", lib::errors::New(e.what()));
  }
  return 0;
}

int RunBroker(const std::string& dir, int postgres_port) {
  lib::Result<std::string> session = ReadLine(Path(dir, kSessionTokenFile));
  if (!session.ok()) return fail("broker", session.error());
  try {
    BrokerStandIn broker(*session, servedWith(dir, kBroker));
    // Both names lead to the same PostgreSQL port, so primary and replica are one server here.
    broker.AddService("postgres", "traefik_primary", postgres_port);
    broker.AddService("postgres", "traefik_replica", postgres_port);
    if (lib::Error err = WriteFile(Path(dir, kBrokerPortFile), std::to_string(broker.Port()) + "\n")) {
      return fail("broker", err);
    }
    std::printf("devstack broker: listening on port %d, PostgreSQL at port %d\n", broker.Port(), postgres_port);
    std::fflush(stdout);
    waitForStop("broker");
  } catch (const std::exception& e) {
    return fail("broker", lib::errors::New(e.what()));
  }
  return 0;
}

}  // namespace ambry::testing::devstack
