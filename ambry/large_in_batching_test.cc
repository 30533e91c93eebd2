#include "ambry/large_in_batching.h"

#include <gtest/gtest.h>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"

namespace ambry {
namespace {

TEST(LargeBatchOptTest, Parse) {
  struct Case {
    std::optional<std::string_view> text;
    bool enabled;
    int size;
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, false, 0, false}, {"", false, 0, false},     {" no ", false, 0, false},
      {"OFF", false, 0, false},        {"false", false, 0, false}, {"AUTO", true, 100, false},
      {" true ", true, 100, false},    {"yes", true, 100, false},  {"10", true, 10, false},
      {"100", true, 100, false},       {" 55 ", true, 55, false},  {"9", false, 0, true},
      {"101", false, 0, true},         {"on", false, 0, true},     {"1", false, 0, true},
      {"50x", false, 0, true},         {"-50", false, 0, true},
  };
  for (const Case& c : cases) {
    const std::string label(c.text.value_or("(absent)"));
    auto got = ParseLargeBatchOpt(c.text);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << label;
      const auto* e = got.error().As<errors::AmbryError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Code().String(), "InvalidQuery");
      EXPECT_EQ(e->Message(), "large_batch_opt must be auto, true, yes, or an integer between 10 and 100") << label;
      continue;
    }
    ASSERT_TRUE(got.ok()) << label;
    EXPECT_EQ(got->enabled, c.enabled) << label;
    EXPECT_EQ(got->size, c.size) << label;
  }
}

TEST(LargeBatchOptTest, BoundsFromConfiguration) {
  const cfg::FeatureConfig saved = cfg::Feature;
  cfg::Feature.LargeBatchOptMinSize = 0;
  cfg::Feature.LargeBatchOptMaxSize = -5;
  cfg::Feature.LargeBatchOptDefaultSize = 0;
  const LargeBatchOptBounds b = largeBatchOptBounds();
  EXPECT_EQ(b.minSize, 10);
  EXPECT_EQ(b.maxSize, 100);
  EXPECT_EQ(b.defaultSize, 100);
  cfg::Feature.LargeBatchOptMinSize = 20;
  cfg::Feature.LargeBatchOptMaxSize = 40;
  cfg::Feature.LargeBatchOptDefaultSize = 30;
  EXPECT_EQ(ParseLargeBatchOpt("auto")->size, 30);
  EXPECT_EQ(ParseLargeBatchOpt("19").error().As<errors::AmbryError>()->Message(),
            "large_batch_opt must be auto, true, yes, or an integer between 20 and 40");
  cfg::Feature = saved;
}

}  // namespace
}  // namespace ambry
