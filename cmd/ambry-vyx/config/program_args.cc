/*
 * Keeps one process-wide argument list behind a mutex: it is replaced whole, extended at its end,
 * and read as a copy.
 */
#include "cmd/ambry-vyx/config/program_args.h"

#include <mutex>

namespace ambry_vyx::config {
namespace {

std::mutex mu;
std::vector<std::string> args;  // guarded by mu

}  // namespace

void SetProgramArgs(std::vector<std::string> a) {
  std::lock_guard<std::mutex> l(mu);
  args = std::move(a);
}

void AppendProgramArgs(const std::vector<std::string>& more) {
  std::lock_guard<std::mutex> l(mu);
  args.insert(args.end(), more.begin(), more.end());
}

// Later appends do not show in a list already returned.
std::vector<std::string> ProgramArgs() {
  std::lock_guard<std::mutex> l(mu);
  return args;
}

}  // namespace ambry_vyx::config
