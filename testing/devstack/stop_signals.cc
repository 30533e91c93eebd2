/*
 * Takes SIGINT and SIGTERM synchronously with sigtimedwait, which relies on BlockStopSignals
 * having run first.
 */
#include "testing/devstack/stop_signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace ambry::testing::devstack {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal(std::chrono::milliseconds limit) {
  const sigset_t set = stopSet();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // The remainder becomes nanoseconds: 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>(limit.count() % 1000) * 1000000L;
  for (;;) {
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return sig;
    // A time-out (EAGAIN) gives 0; an interruption by another signal starts the wait again with
    // the full limit.
    if (errno != EINTR) return 0;
  }
}

}  // namespace ambry::testing::devstack
