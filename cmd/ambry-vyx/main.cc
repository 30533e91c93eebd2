// Entry point of the ambry-vyx sidecar.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ambry-vyx/config/plain_log.h"
#include "cmd/ambry-vyx/config/program_args.h"
#include "cmd/ambry-vyx/config/telemetry_discovery.h"
#include "cmd/ambry-vyx/service/api_composition.h"
#include "cmd/ambry-vyx/service/plugin.h"
#include "lib/observability/logging/logger.h"
#include "lib/runtime/heap_trim.h"
#include "lib/wendle/sidecar_main.h"
#include "lib/wendle/signal_hub.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("ambry-vyx %s\n", AMBRY_VERSION);
      return 0;
    }
  }
  // Before any thread starts, so that every thread inherits the mask.
  lib::wendle::BlockStopSignals();
  // Before any thread allocates: large answers are given back when freed.
  const bool heap_bounded = lib::runtime::SetHeapBounds();
  // Start-up failures before the composition installs the service's logger
  // (no bootstrap, a busy control port, signals) are written too.
  lib::observability::logging::SetGlobalLogger(lib::observability::logging::NewWithOutput("ambry", std::cout));
  if (!heap_bounded) ambry_vyx::config::PlainLog("The allocator refused its bounds; freed memory may stay in the heap");
  ambry_vyx::config::SetProgramArgs(std::vector<std::string>(argv, argv + argc));
  ambry_vyx::service::SetSingleTenantMode();
  lib::wendle::Main(std::make_shared<ambry_vyx::service::plugin>(), ambry_vyx::config::ProgramOptionProviders());
}
