// Gives the heap's free memory back to the system, so that a process that
// served large answers returns near its start size once idle. A periodic
// task of the runtime looks at the allocator's free bytes (outside any
// request) and trims the heap when they pass a threshold: at most once per
// interval, never on a request's path.
// Thread-safe: Check may run concurrently with anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/runtime/runtime.h"

namespace lib::runtime {

struct HeapTrimSettings {
  // Free bytes held by the allocator past which the heap is trimmed.
  int64_t threshold = int64_t{32} << 20;
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
  // The allocator's free bytes, and the trim; the process's own by default.
  std::function<int64_t()> free_bytes;
  std::function<void()> trim;
};

// One look: trims when free_bytes() exceeds the threshold; true when it did.
bool TrimHeapIfNeeded(const HeapTrimSettings& settings);

// Runs TrimHeapIfNeeded every interval on rt until rt (or the task) stops.
Task StartHeapTrim(Runtime& rt, HeapTrimSettings settings = {});

}  // namespace lib::runtime
