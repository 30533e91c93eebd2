/*
 * Builds each stamped line first and takes the lock only to write it, so lines from different
 * threads do not mix.
 */
#include "cmd/ambry-vyx/config/plain_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace ambry_vyx::config {
namespace {

std::mutex mu;
std::function<void(std::string_view)> sink;  // guarded by mu

}  // namespace

void PlainLog(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += message;
  if (!line.ends_with('\n')) line += '\n';
  std::lock_guard<std::mutex> l(mu);
  // The sink runs with mu held, so it must not call PlainLog or SetPlainLogSink, which would lock
  // mu again.
  if (sink) {
    sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void SetPlainLogSink(std::function<void(std::string_view line)> s) {
  std::lock_guard<std::mutex> l(mu);
  sink = std::move(s);
}

}  // namespace ambry_vyx::config
