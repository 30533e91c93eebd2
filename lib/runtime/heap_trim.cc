#include "lib/runtime/heap_trim.h"

#include <malloc.h>

namespace lib::runtime {
namespace {

int64_t AllocatorFreeBytes() {
  // Free chunks in the arenas; mmapped blocks go back when freed.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.fordblks);
}

}  // namespace

bool TrimHeapIfNeeded(const HeapTrimSettings& settings) {
  const int64_t free = settings.free_bytes ? settings.free_bytes() : AllocatorFreeBytes();
  if (free <= settings.threshold) return false;
  if (settings.trim) {
    settings.trim();
  } else {
    malloc_trim(0);
  }
  return true;
}

Task StartHeapTrim(Runtime& rt, HeapTrimSettings settings) {
  const std::chrono::nanoseconds interval = settings.interval;
  return rt.StartPeriodic("heap trim", interval,
                          [settings = std::move(settings)](const Context&) { (void)TrimHeapIfNeeded(settings); });
}

}  // namespace lib::runtime
