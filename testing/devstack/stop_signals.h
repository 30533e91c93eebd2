// The stop signals of the stack's long-running parts: blocked in every
// thread and taken with a timed wait, so that a part stops in its own loop.
// Not thread-safe: BlockStopSignals runs before any thread starts; one
// thread waits.
#pragma once

#include <chrono>

namespace ambry::testing::devstack {

// Blocks SIGINT and SIGTERM (threads started later inherit the mask) and
// ignores SIGPIPE.
void BlockStopSignals();
// A stop signal's number, or 0 when none came within limit.
int WaitStopSignal(std::chrono::milliseconds limit);

}  // namespace ambry::testing::devstack
