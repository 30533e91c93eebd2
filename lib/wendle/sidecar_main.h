// The process entry of the sidecar runtime: Main reads the bootstrap record,
// opens the supervisor's control endpoint over mutual TLS on 127.0.0.1,
// builds the plugin context and token client, runs the plugin beside the
// control server and waits for a stop signal, the end of the plugin or the
// end of the control server. Exit status 0 after a clean stop, 1 after any
// failure.
// Thread-safe: Main and doMain are called once, from the program's main.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lib/errors/error.h"
#include "lib/runtime/runtime.h"
#include "lib/wendle/bootstrap.h"
#include "lib/wendle/plugin.h"
#include "lib/wendle/signal_hub.h"
#include "lib/wendle/otlp_telemetry.h"

namespace lib::wendle {

// One run's options; a field still empty after the providers gets its
// default.
struct Options {
  std::shared_ptr<ByteStream> reader;     // default: standard input
  std::shared_ptr<SignalQueue> sigChan;   // default: 5 places, SIGINT and SIGTERM
  std::chrono::nanoseconds gracePeriod{0};  // default: 60 s
  bool dataEndpoint = false;
  bool ipcAddresses = false;
  // Starts the OTLP trace and metric exporters before the plugin runs. No
  // provider of the program sets it.
  bool openTelemetryConfigured = false;
  // How the exporters find the collector through the broker (the program
  // sets the broker client's); without one every look-up fails and
  // discovery gives up.
  ServiceDiscoveryFunc telemetryDiscovery;
};

using OptionProvider = std::function<void(Options&)>;

// Hands the bootstrap's data-plane sockets to the plugin as IPCAddresses.
// Together with a data endpoint it ends the process (status 1).
void WithIPCAddresses(Options& o);

// Runs doMain on the process's runtime, flushes the log and ends the
// process at once: status 1 after a fatal entry "error running plugin main
// method", else 0. Other threads still running do not delay the end.
[[noreturn]] void Main(std::shared_ptr<Plugin> plugin, std::vector<OptionProvider> providers);

// All steps of a run; tasks go on rt. When it returns, tasks may still run
// (the plugin's Run after a second signal); the caller ends the process.
lib::Error doMain(std::shared_ptr<Plugin> plugin, const std::vector<OptionProvider>& providers,
                  lib::runtime::Runtime& rt);

}  // namespace lib::wendle
