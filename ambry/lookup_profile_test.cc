// The environment switches and the profiling lines of lookups.
#include "ambry/lookup_profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/observability/logging/logger.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

namespace logging = lib::observability::logging;
using testing::LogCapture;

// envBool writes to the global logger, so the fixture puts a capturing logger there for each test
// and restores the earlier one afterwards.
class EnvBoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logging::globalLogger();
    logging::SetGlobalLogger(logs_.logger());
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left behind would reach later
    // tests.
    unsetenv(kName);
    logging::SetGlobalLogger(previous_);
  }
  static constexpr const char* kName = "AMBRYSERVICE_TEST_ENV_BOOL";
  LogCapture logs_;
  logging::Logger previous_;
};

TEST_F(EnvBoolTest, Values) {
  struct Case {
    const char* value;  // nullptr: unset
    bool def;
    bool want;
  };
  // Where a value is set, the default is the opposite of the wanted result, so a pass must come
  // from the text.
  const Case cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {" Yes ", false, true}, {"ON", false, true},
      {"1", false, true},    {"true", false, true},   {"0", true, false},     {"no", true, false},
      {"Off", true, false},  {" FALSE\t", true, false},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    EXPECT_EQ(envBool(kName, c.def), c.want) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(logs_.count("Invalid boolean environment value; using default"), 0u);
}

TEST_F(EnvBoolTest, InvalidValueWarnsOncePerValue) {
  // Five rounds of two calls make ten calls but three distinct values, hence three warnings. The
  // record of warned values lasts as long as the process, so a value used here must not have been
  // warned about earlier under this name.
  for (const char* value : {"2", "2", "", "", "maybe"}) {
    setenv(kName, value, 1);
    EXPECT_TRUE(envBool(kName, true)) << value;
    EXPECT_FALSE(envBool(kName, false)) << value;
  }
  const auto warnings = logs_.withMessage("Invalid boolean environment value; using default");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(LogCapture::text(warnings[0], "environment"), kName);
  EXPECT_EQ(LogCapture::text(warnings[0], "value"), "2");
  // The warning comes from the first call of a round, whose default is true; the second call finds
  // the value already recorded.
  EXPECT_EQ(LogCapture::raw(warnings[0], "default"), "true");
  EXPECT_EQ(LogCapture::text(warnings[1], "value"), "");
  EXPECT_EQ(LogCapture::text(warnings[2], "value"), "maybe");
}

TEST(LookupProfileTest, LineCarriesStageFieldsAndElapsedTime) {
  LogCapture logs;
  const lib::Context plain = logs.context();
  // This context has no marker, so no line is written.
  logExternalLookupProfile(plain, "query", std::chrono::microseconds(1500), "rows", 3);
  EXPECT_TRUE(logs.entries().empty());

  logExternalLookupProfile(WithLookupProfiling(plain), "query", std::chrono::microseconds(1500), "rows", 3);
  logExternalLookupProfile(WithInputLookupProfiling(plain), "fetch", std::chrono::nanoseconds(999), "mode",
                           "cursor");
  const auto lines = logs.entries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LogCapture::text(lines[0], "message"), "lookup_profile");
  EXPECT_EQ(LogCapture::text(lines[0], "level"), "INFO");
  EXPECT_EQ(LogCapture::text(lines[0], "stage"), "query");
  EXPECT_EQ(LogCapture::raw(lines[0], "rows"), "3");
  EXPECT_EQ(LogCapture::raw(lines[0], "elapsed_us"), "1500");
  // The milliseconds keep their fraction: 1500000 nanoseconds divided by 1e6 give 1.5.
  EXPECT_EQ(LogCapture::raw(lines[0], "elapsed_ms"), "1.5");
  EXPECT_NE(lines[0].Find("request_id"), nullptr);
  EXPECT_EQ(LogCapture::text(lines[1], "message"), "inputlookup_profile");
  // The cast to microseconds cuts off the rest, so 999 nanoseconds give 0 and are not rounded up
  // to 1.
  EXPECT_EQ(LogCapture::raw(lines[1], "elapsed_us"), "0");
}

}  // namespace
}  // namespace ambry
