#include "ambry/db/unrecoverable.h"

#include <cstdio>
#include <cstdlib>

#include "lib/observability/logging/logger.h"

namespace ambry {

void unrecoverable(std::string_view message) {
  (void)lib::observability::logging::globalLogger().Flush();
  std::fflush(stdout);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace ambry
