// Shared by the plain server programs of bench/ (server_load_server,
// floor_server): their server options, and a run until SIGINT or SIGTERM.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/http/server/server.h"

namespace bench {

// Takes one of --port, --cert, --key, --io-threads and --workers into s;
// next gives the option's value. False for any other option.
template <class Next>
bool ServerOption(const std::string& option, Next next, lib::http::server::Settings& s) {
  if (option == "--port") s.port = std::atoi(next().c_str());
  else if (option == "--cert") s.certificate_file = next();
  else if (option == "--key") s.key_file = next();
  else if (option == "--io-threads") s.io_threads = std::atoi(next().c_str());
  else if (option == "--workers") s.workers = std::atoi(next().c_str());
  else return false;
  return true;
}

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it
// starts from then on, so that ServeUntilSignal can wait for them.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Starts the server, prints "listening <address>", waits for one of the
// signals of set and shuts the server down; gives the exit status.
inline int ServeUntilSignal(lib::http::server::Server& server, const sigset_t& set) {
  if (lib::Error err = server.Start()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return server.Shutdown() ? 1 : 0;
}

}  // namespace bench
