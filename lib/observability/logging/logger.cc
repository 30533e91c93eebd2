/*
 * Builds each log entry as one line of JSON and hands it to an output. A logger pairs a core,
 * which holds the output and the already encoded fixed fields, with a shared level. begin writes
 * the opening members and leaves the object open for further fields; end or endFatal then closes
 * it and passes the line on. Derived loggers get a changed copy of the core but share the output
 * and the level with their parent.
 */
#include "lib/observability/logging/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "lib/observability/logging/callstack.h"
#include "lib/observability/logging/detail/output.h"

namespace lib::observability::logging {

namespace detail {

struct LoggerCore {
  std::shared_ptr<Output> output;  // null for a logger that writes nothing
  // `,"service":...,"hostname":...` and the fixed fields, ready to append.
  std::string tail;
  int callstack_skip = 0;
};

}  // namespace detail

namespace {

class FdWriter : public Writer {
 public:
  // The descriptor is not closed here, and name is kept as a bare pointer, so its text must
  // outlive the writer.
  explicit FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}

  lib::Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // Interrupted before any byte was written, so the same data is tried again.
        if (errno == EINTR) continue;
        return lib::errors::New(std::string("write ") + name_ + ": " + std::strerror(errno));
      }
      // write may accept only part of the data; the loop sends the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  const char* name_;
};

class StreamWriter : public Writer {
 public:
  // Holds a reference, so the stream must outlive the writer.
  explicit StreamWriter(std::ostream& out) : out_(out) {}

  lib::Error Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) {
      // A stream in a failed state ignores further output, so without this one failure would lose
      // every later line.
      out_.clear();
      return lib::errors::New("write to output stream failed");
    }
    return {};
  }

  lib::Error Flush() override {
    out_.flush();
    if (!out_) {
      out_.clear();
      return lib::errors::New("flush of output stream failed");
    }
    return {};
  }

 private:
  std::ostream& out_;
};

std::string hostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0) return {};
  // A truncated host name need not come back terminated.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

// "dir/file.cc:123" from the full path of the source file.
void appendLocation(std::string& out, const std::source_location& where) {
  std::string_view path = where.file_name();
  size_t slash = path.rfind('/');
  // Keeps the last directory: "/src/http/server.cc" becomes "http/server.cc". With the slash at
  // position 0, slash - 1 would wrap around, so such a path stays whole.
  if (slash != std::string_view::npos && slash > 0) {
    const size_t dir = path.rfind('/', slash - 1);
    if (dir != std::string_view::npos) path.remove_prefix(dir + 1);
  }
  char text[256];
  // The 16 spare bytes hold the colon and a line number of up to ten digits.
  if (path.size() + 16 > sizeof text) {
    lib::json::AppendQuoted(out, std::string(path) + ':' + std::to_string(where.line()));
    return;
  }
  std::memcpy(text, path.data(), path.size());
  char* end = text + path.size();
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, where.line()).ptr;
  lib::json::AppendQuoted(out, std::string_view(text, static_cast<size_t>(end - text)));
}

Logger& globalSlot() {
  // Built on first use, so code that logs during static initialization finds a working no-op
  // logger.
  static Logger global = NewNoOp();
  return global;
}

}  // namespace

bool Logger::begin(std::string& line, logging::Level l, const LogMessage& message) const {
  // After false the line must not go to end or endFatal, which use core_ without a test.
  if (!core_ || !core_->output) return false;
  // Room for the usual fields too, so that a line is one allocation.
  line.reserve(512 + message.text.size() + core_->tail.size());
  line += "{\"level\":\"";
  line += detail::UpperName(l);
  line += "\",\"time\":\"";
  detail::AppendTime(line, std::chrono::system_clock::now());
  line += "\",\"location\":";
  appendLocation(line, message.location);
  line += ",\"message\":";
  lib::json::AppendQuoted(line, message.text);
  // The tail starts with a comma and the object stays open, so encoded fields can be appended
  // directly.
  line += core_->tail;
  return true;
}

void Logger::end(std::string& line) const {
  line += "}\n";
  core_->output->Write(line);
}

// Must stay a real frame, because the skip count below includes it.
[[gnu::noinline]] void Logger::endFatal(std::string& line) const {
  line += ",\"callstack\":";
  // Leaves out this frame as well.
  lib::json::AppendQuoted(line, Callstack(1 + core_->callstack_skip));
  line += "}\n";
  core_->output->WriteLast(line);
}

void Logger::exitFatal() const {
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so queued lines
  // and open streams are flushed first. A flush failure is ignored, as the process ends anyway.
  if (core_ && core_->output) (void)core_->output->Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger Logger::withEncoded(std::string_view fields) const {
  if (!core_) return *this;
  // Works on a copy, because other loggers may share this core.
  auto core = std::make_shared<detail::LoggerCore>(*core_);
  // fields must already have the form `,"key":value`, as it is added unchecked.
  core->tail.append(fields);
  return Logger(std::move(core), level_);
}

Logger Logger::SetCallstackSkip(int skip) const {
  if (!core_) return *this;
  auto core = std::make_shared<detail::LoggerCore>(*core_);
  // Skips add up: two nested wrappers that each pass 1 leave out two frames.
  core->callstack_skip += skip;
  return Logger(std::move(core), level_);
}

lib::Error Logger::Flush() const {
  if (!core_ || !core_->output) return {};
  return core_->output->Flush();
}

Logger NewWithOutput(std::string service, std::shared_ptr<Writer> output, OutputOptions options) {
  auto core = std::make_shared<detail::LoggerCore>();
  // A queue size of 0 selects writing on the calling thread.
  core->output = options.queue_bytes == 0 ? detail::NewDirectOutput(std::move(output))
                                          : detail::NewQueuedOutput(std::move(output), options.queue_bytes);
  core->tail = ",\"service\":";
  lib::json::AppendQuoted(core->tail, service);
  core->tail += ",\"hostname\":";
  lib::json::AppendQuoted(core->tail, hostName());
  return Logger(std::move(core), std::make_shared<std::atomic<int32_t>>(InfoLevel.value()));
}

Logger NewWithOutput(std::string service, std::ostream& output) {
  return NewWithOutput(std::move(service), std::make_shared<StreamWriter>(output));
}

Logger New(std::string service) {
  return NewWithOutput(std::move(service), std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout"),
                       OutputOptions{.queue_bytes = kDefaultQueueBytes});
}

Logger NewNoOp() {
  // This core has no output, so begin returns false and no line is built.
  return Logger(std::make_shared<detail::LoggerCore>(), std::make_shared<std::atomic<int32_t>>(InfoLevel.value()));
}

Logger NewDefault() { return NewNoOp(); }

void SetGlobalLogger(Logger logger) {
  // Thrown before the assignment, so the current global logger stays in place.
  if (logger.empty()) throw std::invalid_argument("The global logger can not be nil");
  // Set during start-up before other tasks run; read without a lock afterwards.
  globalSlot() = std::move(logger);
}

// Returns a copy of the handle; a later SetGlobalLogger does not change copies already taken.
Logger globalLogger() { return globalSlot(); }

}  // namespace lib::observability::logging
