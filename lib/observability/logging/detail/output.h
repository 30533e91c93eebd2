// The two ways a logger's lines reach its Writer: written by the calling
// thread under the output's lock, or queued for the output's writer thread.
// Internal to the logger. Thread-safe: all methods may be called concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"

namespace lib::observability::logging::detail {

class Output {
 public:
  virtual ~Output() = default;
  // Writes whole lines; a failed write is reported on standard error.
  virtual void Write(std::string_view lines) = 0;
  // Writes the process's last line (a fatal entry): no line given after it
  // reaches the writer.
  virtual void WriteLast(std::string_view line) = 0;
  // Returns once every line given before the call is written, with the
  // writer's own flush failure.
  virtual lib::Error Flush() = 0;
};

std::shared_ptr<Output> NewDirectOutput(std::shared_ptr<Writer> writer);
// A writer thread takes the whole queue at a time and writes it in one Write,
// about a millisecond after the first line of it at the latest. A caller
// waits while the queue holds queue_bytes or more. Destroying the
// output, or the process's exit(), waits for the queued lines to be written.
std::shared_ptr<Output> NewQueuedOutput(std::shared_ptr<Writer> writer, size_t queue_bytes);

}  // namespace lib::observability::logging::detail
