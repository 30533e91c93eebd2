// devstack: the local stack's parts over the testing/ stand-ins, one
// sub-command each; scripts/run-local runs them in order.
//   devstack certs DIR
//   devstack ostrel DIR
//   devstack broker DIR POSTGRES_PORT
//   devstack supervisor DIR PROGRAM SPECS_DIR
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/devstack/certs.h"
#include "testing/devstack/standins.h"
#include "testing/devstack/stop_signals.h"
#include "testing/devstack/supervisor.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: devstack certs DIR\n"
               "       devstack ostrel DIR\n"
               "       devstack broker DIR POSTGRES_PORT\n"
               "       devstack supervisor DIR PROGRAM SPECS_DIR\n");
  return 2;
}

// A long-running part: in a process group of its own, so that a terminal's
// Ctrl-C reaches only the script, which stops the parts in order; stopped
// with SIGTERM when the script dies without stopping it.
void detach() {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ambry::testing::devstack::BlockStopSignals();
}

}  // namespace

int main(int argc, char** argv) {
  namespace ds = ambry::testing::devstack;
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  const std::string dir = argv[2];
  if (cmd == "certs" && argc == 3) {
    if (lib::Error err = ds::WriteStackCerts(dir)) {
      std::fprintf(stderr, "devstack certs: %s\n", err.Message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "ostrel" && argc == 3) {
    detach();
    return ds::RunOstrel(dir);
  }
  if (cmd == "broker" && argc == 4) {
    char* end = nullptr;
    const long port = std::strtol(argv[3], &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return usage();
    detach();
    return ds::RunBroker(dir, static_cast<int>(port));
  }
  if (cmd == "supervisor" && argc == 5) {
    detach();
    return ds::RunSupervisor({dir, argv[3], argv[4]});
  }
  return usage();
}
