// A request-log line (six fields) from 1 and 16 threads to a pipe drained by
// a reader thread, and to /dev/null. The baseline, measured in the same run,
// is the direct output: each call writes its own line under the output's
// lock. The queued output hands lines to the output's writer thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/observability/logging/logger.h"

namespace {

namespace logging = lib::observability::logging;

class FdWriter : public logging::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  lib::Error Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::errors::New(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

enum Mode : int64_t { kDirect = 0, kQueued = 1 };
enum Sink : int64_t { kPipe = 0, kDevNull = 1 };

// The output of one benchmark run, shared by its threads.
struct Output {
  explicit Output(Sink sink) {
    if (sink == kPipe) {
      int fds[2];
      if (pipe(fds) != 0) std::abort();
      fd = fds[1];
      read_fd = fds[0];
      reader = std::thread([this] {
        static char buf[1 << 20];
        while (::read(read_fd, buf, sizeof buf) > 0) {
        }
      });
    } else {
      fd = ::open("/dev/null", O_WRONLY);
      if (fd < 0) std::abort();
    }
  }
  ~Output() {
    ::close(fd);  // the reader sees end of file
    if (reader.joinable()) reader.join();
    if (read_fd >= 0) ::close(read_fd);
  }

  int fd = -1;
  int read_fd = -1;
  std::thread reader;
};

std::optional<Output> output;
std::optional<logging::Logger> logger;

void setUp(const benchmark::State& state) {
  output.emplace(static_cast<Sink>(state.range(1)));
  const logging::OutputOptions options{.queue_bytes = state.range(0) == kQueued ? logging::kDefaultQueueBytes : 0};
  logger = logging::NewWithOutput("ambry", std::make_shared<FdWriter>(output->fd), options)
               .With("requestId", "65f1c0ffee0123456789abcd", "tenant", "acme");
}

void tearDown(const benchmark::State&) {
  logger.reset();  // writes what is still queued
  output.reset();
}

void BM_Log(benchmark::State& state) {
  const logging::Logger log = *logger;
  int64_t i = 0;
  for (auto _ : state) {
    log.Info("Database operation", "operation", "FindRecords", "table", "acme_records", "rows", ++i, "elapsed",
             std::chrono::microseconds(1250));
  }
  state.SetItemsProcessed(state.iterations());
}

void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"queued", "devnull"});
  for (int64_t sink : {kPipe, kDevNull}) {
    for (int64_t mode : {kDirect, kQueued}) b->Args({mode, sink});
  }
}

BENCHMARK(BM_Log)->Apply(args)->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
