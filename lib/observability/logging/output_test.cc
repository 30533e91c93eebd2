// Loggers whose output is written by a writer thread from a bounded queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/value.h"
#include "lib/observability/logging/logger.h"

namespace lib::observability::logging {
namespace {

using namespace std::chrono_literals;

// A slow output that keeps what each Write got, and fails the test when two
// calls overlap.
class SlowWriter : public Writer {
 public:
  explicit SlowWriter(std::chrono::microseconds delay = 20us) : delay_(delay) {}

  lib::Error Write(std::string_view data) override {
    EXPECT_FALSE(busy_.exchange(true)) << "concurrent Write";
    std::this_thread::sleep_for(delay_);
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(data);
    }
    busy_ = false;
    return {};
  }
  lib::Error Flush() override {
    EXPECT_FALSE(busy_.exchange(true)) << "Flush during Write";
    {
      std::lock_guard lock(mu_);
      flushed_at_.push_back(lines().size());
    }
    busy_ = false;
    return {};
  }

  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Line counts seen by each Flush.
  std::vector<size_t> flushedAt() const {
    std::lock_guard lock(mu_);
    return flushed_at_;
  }
  std::vector<json::Value> entries() const {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const std::string& line : lines()) {
      auto parsed = json::Parse(line);
      EXPECT_TRUE(parsed.ok()) << line;
      if (parsed.ok()) out.push_back(std::move(*parsed));
    }
    return out;
  }

 private:
  // Requires mu_.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& w : writes_) {
      EXPECT_TRUE(!w.empty() && w.back() == '\n') << "a Write ends inside a line";
      size_t start = 0;
      for (size_t nl; (nl = w.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(w.substr(start, nl - start));
      }
    }
    return out;
  }

  const std::chrono::microseconds delay_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
  std::vector<size_t> flushed_at_;   // guarded by mu_
};

int64_t intField(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.Find(key);
  return v != nullptr && v->AsInt64() ? *v->AsInt64() : -1;
}

TEST(QueuedOutputTest, KeepsTheOrderOfOneThreadAndFlushWaitsForIt) {
  auto writer = std::make_shared<SlowWriter>(1us);
  const Logger logger = NewWithOutput("ambry", writer, {.queue_bytes = 4096});
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) logger.Info("line", "seq", i);
  ASSERT_TRUE(logger.Flush().ok());

  const auto entries = writer->entries();
  ASSERT_EQ(entries.size(), size_t{kLines});
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(intField(entries[i], "seq"), i);
  EXPECT_EQ(writer->flushedAt(), std::vector<size_t>{kLines}) << "the writer is flushed after the queued lines";
  EXPECT_LT(writer->writes().size(), size_t{kLines}) << "lines are written in batches";
}

// Whether the writer thread lingers for more lines or sleeps until woken, a
// line reaches the output without a flush.
TEST(QueuedOutputTest, LinesReachTheOutputWithoutAFlush) {
  auto writer = std::make_shared<SlowWriter>(1us);
  const Logger logger = NewWithOutput("ambry", writer, {.queue_bytes = 64 * 1024});
  for (int i = 0; i < 5; ++i) {
    logger.Info("line", "seq", i);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (writer->entries().size() < size_t(i + 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
    ASSERT_EQ(writer->entries().size(), size_t(i + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(i));  // within and past the lingering
  }
  EXPECT_TRUE(writer->flushedAt().empty());
}

// A queue of one byte holds one line at a time: every caller but one waits,
// and still no line is lost.
TEST(QueuedOutputTest, FullQueueMakesCallersWaitAndLosesNothing) {
  auto writer = std::make_shared<SlowWriter>(50us);
  const Logger logger = NewWithOutput("ambry", writer, {.queue_bytes = 1});
  constexpr int kThreads = 16;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Logger mine = logger.With("thread", t);
      for (int i = 0; i < kLines; ++i) mine.Info("line", "seq", i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(logger.Flush().ok());

  for (const std::string& w : writer->writes()) {
    ASSERT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << "the queue held more than one line";
  }
  std::map<int64_t, std::vector<int64_t>> seen;
  for (const json::Value& e : writer->entries()) seen[intField(e, "thread")].push_back(intField(e, "seq"));
  ASSERT_EQ(seen.size(), size_t{kThreads});
  std::vector<int64_t> want(kLines);
  for (int i = 0; i < kLines; ++i) want[i] = i;
  for (const auto& [thread, seqs] : seen) EXPECT_EQ(seqs, want) << "thread " << thread;
}

TEST(QueuedOutputTest, DestroyingTheLastLoggerWritesTheQueue) {
  auto writer = std::make_shared<SlowWriter>(200us);
  {
    const Logger logger = NewWithOutput("ambry", writer, {.queue_bytes = 64 * 1024});
    const Logger child = logger.With("component", "reaper");
    for (int i = 0; i < 50; ++i) child.Info("line", "seq", i);
  }
  const auto entries = writer->entries();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(intField(entries.back(), "seq"), 49);
  EXPECT_EQ(writer->flushedAt(), std::vector<size_t>{50});
}

// Writes to standard error, slowly, where a death test sees the lines.
class SlowStderrWriter : public Writer {
 public:
  lib::Error Write(std::string_view data) override {
    std::this_thread::sleep_for(100us);
    std::cerr << data;
    return {};
  }
  lib::Error Flush() override {
    std::cerr << "<flushed>" << std::flush;
    return {};
  }
};

// The lines in text, without line feeds; text after the last one is kept too.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool hasSeq(const std::string& line, int seq) {
  const std::string key = "\"seq\":" + std::to_string(seq);
  const size_t at = line.find(key);
  return at != std::string::npos && at + key.size() < line.size() &&
         (line[at + key.size()] == ',' || line[at + key.size()] == '}');
}

// "line" entries 0..n-1 in order (other threads' "noise" entries among them),
// then one line starting with fatal_prefix unless that is empty, then the
// text `end`, and nothing else.
bool linesThenEnd(const std::string& text, int n, const std::string& fatal_prefix, const std::string& end) {
  std::vector<std::string> lines = linesOf(text);
  if (lines.empty() || lines.back() != end) return false;
  lines.pop_back();
  if (!fatal_prefix.empty()) {
    if (lines.empty() || !lines.back().starts_with(fatal_prefix)) return false;
    lines.pop_back();
  }
  int next = 0;
  for (const std::string& line : lines) {
    if (line.find(R"("message":"line")") != std::string::npos) {
      if (!hasSeq(line, next)) return false;
      ++next;
    } else if (line.find(R"("message":"noise")") == std::string::npos) {
      return false;
    }
  }
  return next == n;
}

TEST(QueuedOutputDeathTest, FatalWritesTheQueuedLinesThenItsOwnAndNothingAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal = [] {
    const Logger logger = NewWithOutput("ambry", std::make_shared<SlowStderrWriter>(), {.queue_bytes = 512});
    // Another thread keeps logging; none of its lines may follow the fatal one.
    std::thread([logger] {
      for (int i = 0;; ++i) logger.Info("noise", "i", i);
    }).detach();
    for (int i = 0; i < 100; ++i) logger.Info("line", "seq", i, "pad", std::string(40, 'p'));
    logger.Fatal(lib::errors::New("boom"), "stop");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& err) {
                return linesThenEnd(err, 100, R"({"level":"FATAL")", "<flushed>");
              }));
}

TEST(QueuedOutputDeathTest, ExitWritesTheQueuedLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto leave = [] {
    // Never destroyed: only the exit hook can write its lines.
    static Logger* logger = new Logger(NewWithOutput("ambry", std::make_shared<SlowStderrWriter>(), {.queue_bytes = 64 * 1024}));
    for (int i = 0; i < 40; ++i) logger->Info("line", "seq", i);
    std::exit(3);
  };
  EXPECT_EXIT(leave(), ::testing::ExitedWithCode(3),
              ::testing::Truly([](const std::string& err) { return linesThenEnd(err, 40, "", "<flushed>"); }));
}

}  // namespace
}  // namespace lib::observability::logging
