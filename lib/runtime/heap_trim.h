// Gives the heap's free memory back to the system, so that a process that
// served large answers returns near its start size once idle. Bounds set
// once at start make every arena give back a large free top when it is
// freed; a periodic task of the runtime looks at the allocator's free bytes
// (outside any request) and trims the heap when they grew by a threshold
// since the last trim: at most once per interval, never on a request's path.
// SetHeapBounds runs before threads start; the rest is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "lib/runtime/runtime.h"

namespace lib::runtime {

struct HeapBounds {
  // Blocks of at least this many bytes are mapped on their own and unmapped
  // when freed.
  size_t mmap_threshold = size_t{1} << 20;
  // An arena whose free top grows past this gives the rest back on the free
  // that grew it.
  size_t trim_threshold = size_t{1} << 20;
};

// Sets the allocator's bounds for the process. Fixed bounds also stop the
// allocator from raising both after a large block is freed (up to 32 and
// 64 MiB): each thread's arena would then keep the top that a large answer
// freed, which malloc_trim does not shrink outside the main arena. False
// when the allocator refused a value.
bool SetHeapBounds(const HeapBounds& bounds = {});

struct HeapTrimSettings {
  // Free bytes gained since the last trim past which the heap is trimmed.
  int64_t threshold = int64_t{8} << 20;
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
  // The allocator's free bytes, and the trim; the process's own by default.
  std::function<int64_t()> free_bytes;
  std::function<void()> trim;
};

// The free bytes after the last trim, or the fewest seen since. Memory
// given back stays counted as free, so only what was freed past this is
// worth another trim.
struct HeapTrimState {
  int64_t baseline = 0;
};

// One look: trims when free_bytes() exceeds the state's baseline by more
// than the threshold; true when it did.
bool TrimHeapIfNeeded(const HeapTrimSettings& settings, HeapTrimState& state);

// Runs TrimHeapIfNeeded every interval on rt until rt (or the task) stops.
Task StartHeapTrim(Runtime& rt, HeapTrimSettings settings = {});

}  // namespace lib::runtime
