/*
 * Drives real loggers over writers that keep the lines in memory, then parses those lines as JSON
 * and compares keys, key order and values. The loggers here use no queue, so a line can be read as
 * soon as the logging call returns, without a Flush. Fatal entries end the process, so they run in
 * the child of a death test and are judged by its exit status and standard error. Tests that
 * install a process-wide logger change state that outlives them, so their fixture puts the no-op
 * logger back.
 */
#include "lib/observability/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "lib/json/value.h"
#include "lib/observability/logging/context.h"
#include "lib/observability/logging/tracing_log_hook.h"

namespace logtest {

// A type with its own JSON form; counts how often it was encoded.
struct Point {
  int x = 0;
  // Borrowed counter, so copies of one Point count into the same int; null turns counting off.
  int* encodings = nullptr;
};
// Found by argument-dependent lookup, so it must stay in the namespace of Point. It has to append:
// out already holds the start of the line when this runs.
void AppendLogValue(std::string& out, const Point& p) {
  if (p.encodings) ++*p.encodings;
  out += "{\"x\":" + std::to_string(p.x) + "}";
}

}  // namespace logtest

namespace lib::observability::logging {
namespace {

using ::testing::HasSubstr;

// Has no lock of its own: the logger's output lock must serialise writes.
class CaptureWriter : public Writer {
 public:
  lib::Error Write(std::string_view data) override {
    // The text is kept before the failure is reported, so a failed write still leaves its line
    // here.
    text.append(data);
    return fail_writes ? lib::errors::New("disk full") : lib::Error();
  }
  lib::Error Flush() override {
    ++flushes;
    return flush_error;
  }

  std::string text;
  bool fail_writes = false;
  int flushes = 0;
  lib::Error flush_error;
};

// Cuts at line feeds and drops them: "a\nb\n" gives "a" and "b", with start ending at 4, the size
// of the text. A last line without its line feed fails the test and is left out of the result;
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text after the last line feed";
  return lines;
}

// Uses EXPECT because ASSERT needs a function that returns void. The message is built only on
// failure, so error() is not read after a good parse; a bad line yields a default value and the
// test goes on.
json::Value parseLine(const std::string& line) {
  auto parsed = json::Parse(line);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Message() << " in " << line;
  return parsed.ok() ? *parsed : json::Value();
}

// The order tests rely on as_object listing the keys as they stood in the line. A value that is
// not an object gives no keys.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  if (v.is_object()) {
    for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  }
  return keys;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back and the buffer starts zeroed, so the text is terminated even when the
  // name is cut; POSIX does not promise that by itself.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

class LoggerTest : public ::testing::Test {
 protected:
  std::vector<json::Value> entries() {
    std::vector<json::Value> out;
    for (const std::string& line : splitLines(output->text)) out.push_back(parseLine(line));
    return out;
  }

  // Declared before logger, because members are initialised in this order and logger takes a copy
  // of this pointer.
  std::shared_ptr<CaptureWriter> output = std::make_shared<CaptureWriter>();
  Logger logger = NewWithOutput("ambry", output);
};

// Two chained With calls keep their order, and the fields of the call come after both. The second
// entry goes through the parent, so it must show neither fixed field.
TEST_F(LoggerTest, KeysInOrderWithFixedFieldsThenCallFields) {
  logger.With("requestId", "r1").With("tenant", "acme").Info("hello", "a", 1, "b", "x");
  logger.Error(lib::Error(), "failed", "a", 2);

  auto got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(keysOf(got[0]), ::testing::ElementsAre("level", "time", "location", "message", "service", "hostname",
                                                     "requestId", "tenant", "a", "b"));
  EXPECT_EQ(got[0].Find("level")->as_string(), "INFO");
  EXPECT_EQ(got[0].Find("message")->as_string(), "hello");
  EXPECT_EQ(got[0].Find("service")->as_string(), "ambry");
  EXPECT_EQ(got[0].Find("hostname")->as_string(), hostName());
  EXPECT_EQ(got[0].Find("requestId")->as_string(), "r1");

  // "error" follows the call's fields; an empty failure is null; no callstack below fatal.
  EXPECT_THAT(keysOf(got[1]),
              ::testing::ElementsAre("level", "time", "location", "message", "service", "hostname", "a", "error"));
  EXPECT_EQ(got[1].Find("level")->as_string(), "ERROR");
  // An empty failure still writes the key, with the value null. That differs from a key that is
  // absent, for which Find gives a null pointer, as for "callstack" below.
  EXPECT_TRUE(got[1].Find("error")->is_null());
  EXPECT_EQ(got[0].Find("callstack"), nullptr);
  EXPECT_EQ(got[1].Find("callstack"), nullptr);
}

TEST_F(LoggerTest, ErrorWritesTheFailureMessage) {
  // Wrap puts its text in front of the inner message, so the entry carries the whole chain as one
  // string.
  logger.Error(lib::errors::Wrap(lib::errors::New("refused"), "dial"), "connect failed");
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("error")->as_string(), "dial: refused");
}

TEST_F(LoggerTest, LocationNamesTheCallerFile) {
  logger.Warn("here"); const int line = __LINE__;  // the call and the line number on one line
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("location")->as_string(), "logging/logger_test.cc:" + std::to_string(line));
}

// A wrapper names its own caller by passing the caller's location on.
void logThroughWrapper(const Logger& logger, std::source_location where = std::source_location::current()) {
  // The default argument is evaluated where this function is called, so where already names the
  // caller. Passing plain text here would capture this line instead.
  logger.Info(LogMessage("wrapped", where));
}

TEST_F(LoggerTest, WrapperPassesItsCallersLocation) {
  // The skip moves only the start of a fatal "callstack"; the location comes from the LogMessage
  // alone, so both statements must share one line for __LINE__ to match.
  logThroughWrapper(logger.SetCallstackSkip(1)); const int line = __LINE__;
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("location")->as_string(), "logging/logger_test.cc:" + std::to_string(line));
}

TEST_F(LoggerTest, TimeIsUtcWithThreeDigitMilliseconds) {
  // Lowered to whole milliseconds because the entry carries no finer digits: a start at 5.1239 s
  // could otherwise lie after an entry that reads 5.123.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  logger.Info("tick");
  const auto after = std::chrono::system_clock::now();
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  const std::string text = got[0].Find("time")->as_string();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << text;

  std::string low, high;
  detail::AppendTime(low, before);
  detail::AppendTime(high, after);
  // Comparing text is enough here: the fields have fixed widths and run from year to millisecond,
  // so the order of the strings is the order of the times.
  EXPECT_LE(low, text);
  EXPECT_LE(text, high);
}

TEST(FieldsTest, ValuesByType) {
  using namespace std::chrono;
  // The 456 microseconds beyond the millisecond do not appear in the expected text, which ends in
  // ".120Z".
  const auto when = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9) + microseconds(120456);
  const char* no_text = nullptr;
  int encodings = 0;

  FieldsBuilder fields;
  fields.AddFields("text", std::string("a<b>&\"\n"), "literal", "x", "nullText", no_text, "char", 'c');
  // UINT64_MAX must keep all 20 digits, which neither a signed integer nor a double could hold.
  // 0.1f must be printed as a float, since widened to double it would show further digits. NaN and
  // infinity have no JSON number, so they are expected as text.
  fields.AddFields("int", -42, "int8", int8_t{-3}, "uint64", UINT64_MAX, "double", 1.5, "float", 0.1f, "nan",
                   std::nan(""), "inf", -HUGE_VAL, "bool", true);
  // Both byte sequences come out as padded base64: four bytes need two "=" and two bytes need one.
  // The 0xff byte makes the "/" of the standard alphabet appear, which the URL alphabet would
  // replace.
  fields.AddFields("duration", milliseconds(1500), "when", when, "bytes", std::vector<uint8_t>{'h', 'i', '!', '?'},
                   "byteSpan", std::array<std::byte, 2>{std::byte{0xff}, std::byte{0}});
  // Four different forms of "no value" must all give null, while a filled optional is written as
  // the value it holds.
  fields.AddFields("error", lib::errors::New("boom"), "noError", lib::Error(), "nil", nullptr, "none", std::nullopt,
                   "some", std::optional<int>(3));
  fields.AddFields("json", json::Value(json::Object{{"a", 1}, {"b", json::Array{true, nullptr}}}), "list",
                   std::vector<std::string>{"a", "b"}, "custom", logtest::Point{7, &encodings});

  const std::vector<std::pair<std::string, std::string>> want = {
      {"text", R"("a<b>&\"\n")"},
      {"literal", R"("x")"},
      {"nullText", "null"},
      {"char", R"("c")"},
      {"int", "-42"},
      {"int8", "-3"},
      {"uint64", "18446744073709551615"},
      {"double", "1.5"},
      {"float", "0.1"},
      {"nan", R"("NaN")"},
      {"inf", R"("-Inf")"},
      {"bool", "true"},
      {"duration", R"("1.5s")"},
      {"when", R"("2024-03-05T07:08:09.120Z")"},
      {"bytes", R"("aGkhPw==")"},
      {"byteSpan", R"("/wA=")"},
      {"error", R"("boom")"},
      {"noError", "null"},
      {"nil", "null"},
      {"none", "null"},
      {"some", "3"},
      {"json", R"({"a":1,"b":[true,null]})"},
      {"list", R"(["a","b"])"},
      {"custom", R"({"x":7})"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : fields.entries()) got.emplace_back(e.key, e.json);
  // Compares the pairs as a sequence, so a field that is right but out of place fails too.
  EXPECT_EQ(got, want);

  // Spliced into a call, the builder's fields keep their place and order.
  auto output = std::make_shared<CaptureWriter>();
  NewWithOutput("svc", output).Info("m", "first", 1, fields, "last", 2);
  const json::Value entry = parseLine(splitLines(output->text).at(0));
  const auto keys = keysOf(entry);
  // Six leading keys, then "first" and "last" around the fields of the builder. The builder counts
  // as one argument without a key of its own, so it may stand between key and value pairs.
  ASSERT_EQ(keys.size(), 6 + 2 + want.size());
  EXPECT_EQ(keys[6], "first");
  EXPECT_EQ(keys[7], "text");
  EXPECT_EQ(keys.back(), "last");
}

TEST_F(LoggerTest, DisabledLevelEncodesNothing) {
  int encodings = 0;
  // The arguments are built by the caller in any case, but the level check comes before the
  // encoding, so the counter has to stay at 0.
  logger.Debug("hidden", "p", logtest::Point{1, &encodings});
  EXPECT_EQ(encodings, 0);
  EXPECT_TRUE(output->text.empty());

  logger.SetLevel(DebugLevel);
  logger.Debug("shown", "p", logtest::Point{1, &encodings});
  EXPECT_EQ(encodings, 1);
  // The vector returned by entries() lives until the end of this expression, so the pointer from
  // Find is still valid here. Keep the vector in a variable when it is needed for longer.
  EXPECT_EQ(entries().at(0).Find("level")->as_string(), "DEBUG");
}

TEST_F(LoggerTest, ChildrenShareTheLevel) {
  // A chain of root, child and grandchild. The level is then set from each derived logger in turn,
  // and the others must see it, upwards as well as downwards.
  const Logger child = logger.With("component", "reaper");
  const Logger skipped = child.SetCallstackSkip(1);
  EXPECT_FALSE(logger.DebugEnabled());

  child.SetLevel(DebugLevel);
  EXPECT_EQ(logger.Level(), DebugLevel);
  EXPECT_TRUE(logger.DebugEnabled());
  EXPECT_TRUE(skipped.DebugEnabled());

  skipped.SetLevel(ErrorLevel);
  EXPECT_EQ(child.Level(), ErrorLevel);
  EXPECT_FALSE(logger.Enabled(WarnLevel));
  EXPECT_TRUE(logger.Enabled(ErrorLevel));
  // Raising the level to error leaves error and fatal entries enabled, since the comparison
  // includes the level itself.
  EXPECT_TRUE(logger.Enabled(FatalLevel));
  logger.Warn("dropped");
  child.Info("dropped");
  EXPECT_TRUE(output->text.empty());
}

TEST_F(LoggerTest, WithWithoutFieldsIsTheSameLogger) {
  EXPECT_TRUE(logger.With() == logger);
  // The child shares the level but has a core of its own, and equality compares both pointers.
  EXPECT_FALSE(logger.With("k", 1) == logger);

  logger.With("k", 1).With("k2", 2).Info("m");
  logger.Info("parent");
  auto got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(keysOf(got[0]), ::testing::Contains("k2"));
  EXPECT_EQ(keysOf(got[1]).size(), 6u) << "a child's fields must not reach its parent";
}

TEST_F(LoggerTest, FlushReturnsTheOutputsFailure) {
  EXPECT_TRUE(logger.Flush().ok());
  output->flush_error = lib::errors::New("sync failed");
  EXPECT_EQ(logger.Flush().Message(), "sync failed");
  // The failed flush counts as well, so the count shows that both calls reached the output and
  // none was answered from an earlier result.
  EXPECT_EQ(output->flushes, 2);
  EXPECT_TRUE(NewNoOp().Flush().ok());
}

TEST_F(LoggerTest, FailedWriteGoesToStandardError) {
  // Info returns nothing, so a caller cannot learn of a lost line; the message on standard error
  // is the only sign of it. Capturing must begin before the call.
  output->fail_writes = true;
  ::testing::internal::CaptureStderr();
  logger.Info("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("write error: disk full"));
}

TEST(NoOpLoggerTest, WritesNothingButKeepsALevel) {
  // Unlike a default-constructed logger, the no-op logger has a core and a level, so SetLevel
  // takes effect and children inherit it.
  Logger noop = NewNoOp();
  EXPECT_FALSE(noop.empty());
  EXPECT_EQ(noop.Level(), InfoLevel);
  noop.SetLevel(DebugLevel);
  EXPECT_TRUE(noop.With("k", 1).DebugEnabled());
  noop.Info("nothing");  // must not crash
}

// The writer has no lock, so this holds only if the logger serialises calls from children that
// share an output. Overlapping writes would show as broken JSON, a wrong line count or missing
// numbers.
TEST(ConcurrentLoggingTest, LinesNeverInterleave) {
  auto output = std::make_shared<CaptureWriter>();
  const Logger logger = NewWithOutput("ambry", output);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string padding(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Logger mine = logger.With("thread", t);
      for (int i = 0; i < kLines; ++i) mine.Info("line", "seq", i, "padding", padding);
    });
  }
  for (auto& th : threads) th.join();

  std::map<int64_t, std::set<int64_t>> seen;
  const auto lines = splitLines(output->text);
  // 8 threads with 300 lines each make 2400. Joining the threads is enough before reading, because
  // each call wrote its own line.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const std::string& line : lines) {
    const json::Value v = parseLine(line);
    ASSERT_TRUE(v.is_object()) << line;
    // The set drops duplicates. With the total fixed at 2400, 300 distinct numbers for each of 8
    // threads mean that no line was lost or written twice.
    seen[*v.Find("thread")->AsInt64()].insert(*v.Find("seq")->AsInt64());
  }
  ASSERT_EQ(seen.size(), size_t{kThreads});
  for (const auto& [thread, seqs] : seen) EXPECT_EQ(seqs.size(), size_t{kLines}) << thread;
}

// Writes each line and its flush to standard error, where a death test sees them.
class StderrWriter : public Writer {
 public:
  lib::Error Write(std::string_view data) override {
    std::cerr << data;
    return {};
  }
  lib::Error Flush() override {
    std::cerr << "<flushed>" << std::flush;
    return {};
  }
};

TEST(FatalTest, WritesCallstackFlushesAndExitsWithOne) {
  // In this style the child starts the test program again and runs this test from its beginning,
  // so the logger is built anew there and no thread state is inherited by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Logger logger = NewWithOutput("ambry", std::make_shared<StderrWriter>());
  // The pattern fixes the order of the keys, with "callstack" last, and the order of the steps:
  // the flush mark has to follow the line feed of the entry. The exit status is checked
  // separately.
  EXPECT_EXIT(logger.With("tenant", "acme").Fatal(lib::errors::New("boom"), "stop", "k", 1),
              ::testing::ExitedWithCode(1),
              R"(\{"level":"FATAL","time":"[^"]+","location":"logging/logger_test.cc:[0-9]+","message":"stop",)"
              R"("service":"ambry","hostname":"[^"]*","tenant":"acme","k":1,"error":"boom","callstack":"[^"]+"\})"
              "\n<flushed>");
}

TEST(FatalTest, EndsTheProcessEvenWhenNothingIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewNoOp().Fatal(lib::Error(), "stop"), ::testing::ExitedWithCode(1), "");
  // The global logger before start-up is the no-op logger.
  EXPECT_EXIT(From(lib::Context()).Fatal(nullptr, "stop"), ::testing::ExitedWithCode(1), "");

  const Logger quiet = NewWithOutput("ambry", std::make_shared<StderrWriter>());
  // A level above fatal disables even fatal entries, so no line is begun, yet the process must
  // still end with status 1.
  quiet.SetLevel(Level(6));
  EXPECT_EXIT(quiet.Fatal(lib::Error(), "stop"), ::testing::ExitedWithCode(1),
              ::testing::Not(HasSubstr("FATAL")));
}

class GlobalLoggerTest : public LoggerTest {
 protected:
  // Runs after a failed test too. Without it, later tests would log into the output of this one,
  // and those that expect the no-op logger as the global one would depend on the test order.
  void TearDown() override { SetGlobalLogger(NewNoOp()); }
};

TEST_F(GlobalLoggerTest, RefusesAnEmptyLogger) {
  try {
    // FAIL leaves the test at once, so the check after the try block is reached only when the
    // logger was refused.
    SetGlobalLogger(Logger());
    FAIL() << "an empty logger was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The global logger can not be nil");
  }
  // The refused call must leave a usable logger installed, not an empty one.
  EXPECT_FALSE(globalLogger().empty());
}

TEST_F(GlobalLoggerTest, FromWithoutLoggerGivesTheGlobalLogger) {
  SetGlobalLogger(logger);
  EXPECT_TRUE(From(lib::Context()) == logger);
  // An empty logger in the context also falls back to the global one.
  EXPECT_TRUE(From(NewContext(lib::Context(), Logger())) == logger);
  From(lib::Context()).Info("through global");
  EXPECT_EQ(entries().at(0).Find("message")->as_string(), "through global");
}

TEST_F(LoggerTest, ContextsCarryLoggersWithTheirFields) {
  const lib::Context base = NewContext(lib::Context(), logger);
  EXPECT_TRUE(From(base) == logger);

  // Each call derives a new context from the one given, innermost first, so the fields appear as
  // request, tenant, app, then the extra pair. base is used again below and must still have no
  // fields.
  const lib::Context req = NewAppContext(NewTenantContext(NewRequestContext(base, "req-7"), "acme"), "app1", "x", 1);
  From(req).Info("m");
  From(NewComponentContext(base, "reaper")).Info("bg");
  From(base).Info("untouched");

  auto got = entries();
  ASSERT_EQ(got.size(), 3u);
  const auto keys = keysOf(got[0]);
  // The first six keys are the fixed head of an entry; what follows comes from the contexts.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 6, keys.end()),
            (std::vector<std::string>{"requestId", "tenant", "appId", "x"}));
  EXPECT_EQ(got[0].Find("requestId")->as_string(), "req-7");
  EXPECT_EQ(got[0].Find("tenant")->as_string(), "acme");
  EXPECT_EQ(got[0].Find("appId")->as_string(), "app1");
  EXPECT_EQ(got[1].Find("component")->as_string(), "reaper");
  EXPECT_EQ(keysOf(got[2]).size(), 6u);
}

TEST_F(LoggerTest, RequestContextWithoutIdMakesAnObjectId) {
  // An empty id asks for a generated one. It is made once, when the context is created, so both
  // entries must carry the same 24 hex digits.
  const lib::Context ctx = NewRequestContext(NewContext(lib::Context(), logger), "");
  From(ctx).Info("a");
  From(ctx).Info("b");
  auto got = entries();
  ASSERT_EQ(got.size(), 2u);
  const std::string id = got[0].Find("requestId")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(got[1].Find("requestId")->as_string(), id);
}

TEST_F(LoggerTest, TracingHookWritesThroughTheContextsLogger) {
  const lib::Context ctx = NewContext(lib::Context(), logger, "requestId", "r9");
  // The hook is global and has no output of its own to set up here: the logger and its "requestId"
  // come from the context passed with the call.
  GlobalTracingLogger().Warn(ctx, "span dropped", FieldsBuilder().AddFields("n", 2));
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("level")->as_string(), "WARN");
  EXPECT_EQ(got[0].Find("requestId")->as_string(), "r9");
  EXPECT_EQ(got[0].Find("n")->AsInt64(), 2);
}

}  // namespace
}  // namespace lib::observability::logging
