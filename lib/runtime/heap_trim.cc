/*
 * Limits how much freed memory the allocator keeps, through fixed bounds and through a check that
 * trims after enough growth. The check compares free bytes with a baseline that follows them down
 * and is reset after each trim; the periodic task keeps that baseline from one run to the next.
 */
#include "lib/runtime/heap_trim.h"

#include <malloc.h>

#include <algorithm>
#include <climits>

namespace lib::runtime {
namespace {

int64_t AllocatorFreeBytes() {
  // Free chunks in the arenas; mmapped blocks go back when freed.
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.fordblks);
}

}  // namespace

bool SetHeapBounds(const HeapBounds& bounds) {
  // mallopt takes an int, so larger sizes are capped at INT_MAX instead of wrapping.
  const auto value = [](size_t bytes) { return static_cast<int>(std::min<size_t>(bytes, INT_MAX)); };
  // Both are set even when one fails: either alone stops the other from moving.
  const bool mmap = mallopt(M_MMAP_THRESHOLD, value(bounds.mmap_threshold)) == 1;
  const bool trim = mallopt(M_TRIM_THRESHOLD, value(bounds.trim_threshold)) == 1;
  return mmap && trim;
}

bool TrimHeapIfNeeded(const HeapTrimSettings& settings, HeapTrimState& state) {
  const auto free_bytes = [&] { return settings.free_bytes ? settings.free_bytes() : AllocatorFreeBytes(); };
  const int64_t free = free_bytes();
  // Lowered before the comparison: with a threshold of 1000, readings of 500 and then 1501 trim,
  // since the growth is 1001.
  state.baseline = std::min(state.baseline, free);
  if (free - state.baseline <= settings.threshold) return false;
  if (settings.trim) {
    settings.trim();
  } else {
    malloc_trim(0);
  }
  state.baseline = free_bytes();
  return true;
}

Task StartHeapTrim(Runtime& rt, HeapTrimSettings settings) {
  // Copied first, because the lambda argument below may move settings before the interval argument
  // is read.
  const std::chrono::nanoseconds interval = settings.interval;
  return rt.StartPeriodic("heap trim", interval,
                          [settings = std::move(settings), state = HeapTrimState{}](const Context&) mutable {
                            (void)TrimHeapIfNeeded(settings, state);
                          });
}

}  // namespace lib::runtime
