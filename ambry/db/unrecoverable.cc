/*
 * Ends the process or throws, depending on whether start-up has been marked over. The text
 * overload wraps its message in an error and takes the same path.
 */
#include "ambry/db/unrecoverable.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/observability/logging/logger.h"

namespace ambry {

namespace {

// Set once by EndStartup.
std::atomic<bool> startupOver{false};

}  // namespace

void EndStartup() { startupOver.store(true, std::memory_order_release); }

bool InStartup() { return !startupOver.load(std::memory_order_acquire); }

void unrecoverable(const lib::Error& err) {
  if (!InStartup()) throw err;
  const std::string message = err.Message();
  (void)lib::observability::logging::globalLogger().Flush();
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // _Exit runs no atexit handlers or destructors and need not flush stdio, so open streams are
  // flushed here.
  std::fflush(nullptr);
  std::_Exit(1);
}

void unrecoverable(std::string_view message) { unrecoverable(lib::errors::New(std::string(message))); }

}  // namespace ambry
