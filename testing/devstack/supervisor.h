// The local stack's supervisor: starts ambry-vyx with the specs folder and
// the run's single-tenant token in its environment, writes the bootstrap
// record to its standard input and closes it, polls "/v1/health" over
// mutual TLS every 5 s and pushes "/v1/settings" and "/v1/token" once, and
// marks the folder ready (kReadyFile) when the service is (Readiness). Each
// stop signal it gets becomes one SIGTERM to ambry-vyx; it returns when
// ambry-vyx has exited.
// Not thread-safe: runs on the thread that called it, with the stop signals
// blocked (BlockStopSignals) and no other thread started yet.
#pragma once

#include <string>

namespace ambry::testing::devstack {

struct SupervisorOptions {
  std::string dir;      // the stack's folder
  std::string program;  // ambry-vyx
  std::string specs;    // the published API documents' folder
};

// ambry-vyx's exit status (128 + n after death by signal n), or 1 when it
// could not be started (the reason on standard error).
int RunSupervisor(const SupervisorOptions& options);

}  // namespace ambry::testing::devstack
