// The service's structured logger: one JSON object per line with the keys
// "level", "time", "location", "message", "service", "hostname", then the
// fields fixed by With (oldest first), then the fields of the call, and
// "callstack" on fatal entries only. A fatal entry ends the process with
// status 1, also when nothing is written.
//
// Used by every subsystem, through the global logger or the logger carried in
// a request context (see context.h).
// Thread-safe: all methods may be called concurrently; lines of one output
// never interleave and keep the order of the calls of each thread. A Logger is
// an immutable handle apart from its level, which is shared with every logger
// derived from it. An output's writer thread (see OutputOptions) is not
// carried into a child forked without exec: such a child must not log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/observability/logging/fields.h"
#include "lib/observability/logging/level.h"

namespace lib::observability::logging {

// The output of a logger. Write gets one or more whole lines; Flush is
// optional. Calls on one Writer are serialised by the logger.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual lib::Error Write(std::string_view data) = 0;
  // Writers that cannot flush keep this default, which does nothing.
  virtual lib::Error Flush() { return {}; }
};

// How lines reach a logger's output.
struct OutputOptions {
  // 0: each call writes its line itself, under the output's lock, so the line
  // is in the output when the call returns. Otherwise the output's writer
  // thread writes the lines, in batches within about a millisecond, from a
  // queue of about this many bytes; a call waits while the queue is full, so
  // no line is lost. A fatal
  // entry first waits for the lines queued before it to be written. The
  // queue is drained when the last logger of the output is destroyed and when
  // the process calls exit(); Flush waits for it.
  size_t queue_bytes = 0;
};
inline constexpr size_t kDefaultQueueBytes = 256 * 1024;

// A message text with the place of the logging call. Converting from text
// captures the caller's location; wrappers that log on behalf of their own
// caller pass that caller's location explicitly.
struct LogMessage {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  LogMessage(const S& message, std::source_location where = std::source_location::current())  // NOLINT
      : text(message), location(where) {}

  std::string_view text;
  std::source_location location;
};

namespace detail {
struct LoggerCore;
}  // namespace detail

class Logger {
 public:
  // An empty logger writes nothing; From and SetGlobalLogger never hand one out.
  Logger() = default;
  bool empty() const { return core_ == nullptr; }

  template <class... F>
  void Debug(LogMessage message, const F&... fields) const {
    log(DebugLevel, message, fields...);
  }
  template <class... F>
  void Info(LogMessage message, const F&... fields) const {
    log(InfoLevel, message, fields...);
  }
  template <class... F>
  void Warn(LogMessage message, const F&... fields) const {
    log(WarnLevel, message, fields...);
  }
  // The fields are followed by "error" with err (a lib::Error; empty is null).
  template <class E, class... F>
  void Error(const E& err, LogMessage message, const F&... fields) const {
    log(ErrorLevel, message, fields..., "error", err);
  }
  // Writes (when the level allows), flushes and ends the process with status 1.
  // Inlined so that the "callstack" starts at the caller.
  template <class E, class... F>
  [[noreturn, gnu::always_inline]] inline void Fatal(const E& err, LogMessage message, const F&... fields) const {
    std::string line;
    if (Enabled(FatalLevel) && begin(line, FatalLevel, message)) {
      detail::AppendFields(line, fields..., "error", err);
      endFatal(line);
    }
    exitFatal();
  }

  bool DebugEnabled() const { return Enabled(DebugLevel); }
  // True when entries at level l pass the current level. One atomic read.
  bool Enabled(logging::Level l) const {
    return level_ != nullptr && l.value() >= level_->load(std::memory_order_relaxed);
  }
  // Changes the level of this logger and of every logger of the same root.
  void SetLevel(logging::Level l) const {
    if (level_) level_->store(l.value(), std::memory_order_relaxed);
  }
  logging::Level Level() const {
    return level_ ? logging::Level(static_cast<int8_t>(level_->load(std::memory_order_relaxed))) : InfoLevel;
  }

  // Without fields, this same logger; otherwise a child whose fixed fields
  // are this logger's followed by the given ones. Shares the level.
  template <class... F>
  Logger With(const F&... fields) const {
    if constexpr (sizeof...(F) == 0) {
      return *this;
    } else {
      std::string encoded;
      detail::AppendFields(encoded, fields...);
      return withEncoded(encoded);
    }
  }

  // A copy for wrappers: its fatal "callstack" starts `skip` frames further
  // up. The "location" of an entry is where its LogMessage was made, so a
  // wrapper names its own caller by passing that caller's source_location.
  Logger SetCallstackSkip(int skip) const;

  // Waits until the lines logged before the call are written, then flushes
  // the output; the output's flush failure, if any.
  lib::Error Flush() const;

  // True when both are the same logger (not merely alike).
  bool operator==(const Logger& other) const { return core_ == other.core_ && level_ == other.level_; }

 private:
  friend Logger NewWithOutput(std::string service, std::shared_ptr<Writer> output, OutputOptions options);
  friend Logger NewNoOp();

  Logger(std::shared_ptr<const detail::LoggerCore> core, std::shared_ptr<std::atomic<int32_t>> level)
      : core_(std::move(core)), level_(std::move(level)) {}

  template <class... F>
  void log(logging::Level l, const LogMessage& message, const F&... fields) const {
    if (!Enabled(l)) return;
    std::string line;
    if (!begin(line, l, message)) return;
    detail::AppendFields(line, fields...);
    end(line);
  }

  // Starts an entry (up to and including the fixed fields); false when this
  // logger writes nothing.
  bool begin(std::string& line, logging::Level l, const LogMessage& message) const;
  void end(std::string& line) const;
  void endFatal(std::string& line) const;
  [[noreturn]] void exitFatal() const;
  Logger withEncoded(std::string_view fields) const;

  std::shared_ptr<const detail::LoggerCore> core_;
  std::shared_ptr<std::atomic<int32_t>> level_;
};

// A logger at level info writing to output; the output's Flush is used by
// Logger::Flush and fatal entries.
Logger NewWithOutput(std::string service, std::shared_ptr<Writer> output, OutputOptions options = {});
// The same over a stream, which must outlive the logger and its children.
Logger NewWithOutput(std::string service, std::ostream& output);
// NewWithOutput over the process's standard output, through a queue of
// kDefaultQueueBytes.
Logger New(std::string service);
// A logger at level info that writes nothing (fatal entries still end the process).
Logger NewNoOp();
Logger NewDefault();

// Installs the process-wide logger. Called once during start-up, before any
// other task logs; throws std::invalid_argument for an empty logger.
void SetGlobalLogger(Logger logger);
// The process-wide logger: the no-op logger until SetGlobalLogger.
Logger globalLogger();

}  // namespace lib::observability::logging
