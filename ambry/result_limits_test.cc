// Query options and result limits: option order and the switches' one-way
// setters, the batch configuration from the options, and the limit checks
// at their boundaries with their warnings.
#include "ambry/result_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ambry/errors/ambry_error.h"
#include "ambry/query_options.h"
#include "testing/log_capture.h"

namespace ambry {
namespace {

using testing::LogCapture;

// Options run in list order over one struct, so Count(7) replaces Count(5), while Offset(2)
// between them is unaffected.
TEST(QueryOptionsTest, AppliedInOrderLaterWins) {
  QueryResultMetadata metadata;
  QueryOptions o = apply({Count(5), Offset(2), Count(7), Fields({"a", "b:0"}, true), OrderBy({"a:-1"}),
                          ResumeAfterUserKey("u", "k"), WithQueryResultMetadata(&metadata)});
  EXPECT_EQ(o.count, 7);
  EXPECT_EQ(o.offset, 2);
  EXPECT_EQ(o.fields, (std::vector<std::string>{"a", "b:0"}));
  EXPECT_TRUE(o.processNestedProjections);
  EXPECT_EQ(o.resumeAfterUser, "u");
  EXPECT_EQ(o.resumeAfterKey, "k");
  // The option keeps the caller's pointer, so the metadata object must outlive the use of the
  // options.
  EXPECT_EQ(o.resultMetadata, &metadata);
  // Options that weren't given stay unset, which is distinct from being set to false or empty.
  EXPECT_FALSE(o.debug.has_value());
  EXPECT_FALSE(o.query.has_value());
}

TEST(QueryOptionsTest, OneWaySwitches) {
  // CaseSensitive only ever turns matching case-insensitive; containment
  // only ever turns on.
  EXPECT_FALSE(apply({CaseSensitive(true)}).caseSensitive.has_value());
  // With the case above, this shows that true leaves the option unset while false stores a value.
  EXPECT_EQ(apply({CaseSensitive(false)}).caseSensitive, false);
  // A later true doesn't undo an earlier false, so the usual rule that the last one wins doesn't
  // hold for this switch.
  EXPECT_EQ(apply({CaseSensitive(false), CaseSensitive(true)}).caseSensitive, false);
  EXPECT_FALSE(apply({SetJsonContainmentOp(false)}).useJsonContainmentOp.has_value());
  EXPECT_EQ(apply({SetJsonContainmentOp(true)}).useJsonContainmentOp, true);

  QueryOptions on = apply({SetLargeInBatchSize(50)});
  EXPECT_EQ(on.largeInBatchEnabled, true);
  EXPECT_EQ(on.largeInBatchSize, 50);
  // Zero turns the feature off without clearing the size, so readers must look at the enabled flag
  // and not at the size alone.
  QueryOptions off = apply({SetLargeInBatchSize(50), SetLargeInBatchSize(0)});
  EXPECT_EQ(off.largeInBatchEnabled, false);
  EXPECT_EQ(off.largeInBatchSize, 50);  // the size stays as last set above 0
}

// Covers unset, zero, in-range, capped and negative settings, and for the negative ones the exact
// code and message.
TEST(ResultLimitsTest, ComputeBatchConfig) {
  struct Case {
    const char* name;
    // Empty braces leave an option unset and 0 sets it to zero; both must end up as "no limit".
    std::optional<int64_t> batchsize, maxRows, maxSize;
    // Compared for successful cases only; the failing ones put 0 here as filler.
    int64_t wantBytes;
    const char* wantCode;  // nullptr: success
    const char* wantMessage;
  };
  // The negative cases keep the earlier settings valid, so each reaches the check it is meant for.
  // The last one passes batch size 1 and row limit 2 before failing on -3.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, 0, nullptr, nullptr},
      {"zero is no budget", 0, 0, 0, 0, nullptr, nullptr},
      {"one MB", 1, {}, {}, 1 << 20, nullptr, nullptr},
      {"64 MB", 64, {}, {}, int64_t{64} << 20, nullptr, nullptr},
      {"above 64 is 64 MB", 100, {}, {}, int64_t{64} << 20, nullptr, nullptr},
      {"negative batch size", -1, {}, {}, 0, "InvalidBatchSize", "batchsize field cannot be negative"},
      {"negative row limit", 1, -1, {}, 0, "InvalidMaxRowsPerQuery", "maxRowsPerQuery field cannot be negative"},
      {"negative size limit", 1, 2, -3, 0, "InvalidMaxSizePerResultMb", "maxSizePerResultMb field cannot be negative"},
  };
  for (const Case& c : cases) {
    QueryOptions o;
    o.batchsize = c.batchsize;
    o.maxRowsPerQuery = c.maxRows;
    o.maxSizePerResultMb = c.maxSize;
    auto config = computeBatchConfig(o);
    if (c.wantCode == nullptr) {
      ASSERT_TRUE(config.ok()) << c.name;
      EXPECT_EQ(config->batchSizeBytes, c.wantBytes) << c.name;
      EXPECT_EQ(config->maxRowsPerQuery, c.maxRows.value_or(0)) << c.name;
      EXPECT_EQ(config->maxSizePerResultMb, c.maxSize.value_or(0)) << c.name;
    } else {
      ASSERT_FALSE(config.ok()) << c.name;
      // The code is available only on the concrete error type. The ASSERT on the pointer stops the
      // test before a null one is used.
      const auto* e = config.error().As<errors::AmbryError>();
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Code().String(), c.wantCode) << c.name;
      EXPECT_EQ(e->Message(), c.wantMessage) << c.name;
    }
  }
}

TEST(ResultLimitsTest, NewBatchConfigLimiter) {
  auto none = NewBatchConfigLimiter(lib::Context(), 0);
  ASSERT_TRUE(none.ok());
  // The outer result is a success and the pointer inside it is null, which is how "no batch limit"
  // is expressed.
  EXPECT_EQ(*none, nullptr);
  auto limiter = NewBatchConfigLimiter(lib::Context(), 2);
  ASSERT_TRUE(limiter.ok());
  ASSERT_NE(*limiter, nullptr);
  EXPECT_EQ((*limiter)->totalBatchSizeBytes(), 0);
  auto negative = NewBatchConfigLimiter(lib::Context(), -1);
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().As<errors::AmbryError>()->Code().String(), "InvalidMaxSizePerBatchResultMb");
  EXPECT_EQ(negative.error().As<errors::AmbryError>()->Message(),
            "maxSizePerBatchResultMb field cannot be negative");
}

// Feeds counts and sizes directly into the limiter, so the exact edges are tested without running
// a query.
TEST(ResultLimitsTest, RowAndSizeChecksAtTheirBoundaries) {
  LogCapture logs;
  const lib::Context ctx = logs.context();
  const int64_t mb = 1 << 20;
  // Row limit 2: the second record passes, the third fails.
  EXPECT_TRUE(NewConfigLimiter(ctx, 1, 10, 2, 0).CheckConfigLimits());
  // Two records are already accepted, so the row under test would be the third: 2 + 1 is above 2.
  EXPECT_FALSE(NewConfigLimiter(ctx, 2, 10, 2, 0).CheckConfigLimits());
  EXPECT_EQ(logs.count("Too many rows in result, max_rows_per_query=2, Consider applying a skip and/or limit."), 1u);
  // Size limit 1 MB: a total equal to the limit fails.
  EXPECT_TRUE(NewConfigLimiter(ctx, 0, mb - 1, 0, 1).CheckConfigLimits());
  // One byte more than the passing case above, which shows that the comparison is strict.
  EXPECT_FALSE(NewConfigLimiter(ctx, 0, mb, 0, 1).CheckConfigLimits());
  EXPECT_EQ(logs.count("Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."), 1u);
  // 409,600-byte rows under 1 MB: two pass, the third is cut.
  EXPECT_TRUE(NewConfigLimiter(ctx, 1, 2 * 409600, 0, 1).CheckConfigLimits());
  // Three rows come to 1,228,800 bytes, above 1,048,576; two come to 819,200 and fit.
  EXPECT_FALSE(NewConfigLimiter(ctx, 2, 3 * 409600, 0, 1).CheckConfigLimits());
  // Zero means no limit; a failed row check skips the size check's warning.
  EXPECT_TRUE(NewConfigLimiter(ctx, 1000000, INT64_MAX, 0, 0).CheckConfigLimits());
  // Both limits are exceeded here, 6 rows against 5 and 10 MB against 1, but the row check fails
  // first and the size check isn't run.
  EXPECT_FALSE(NewConfigLimiter(ctx, 5, 10 * mb, 5, 1).CheckConfigLimits());
  // The two warnings come from the 1 MB total and the three-row total. A count of 3 would mean the
  // size check had also run in the case just above.
  EXPECT_EQ(logs.count("Result size too large, max_size_per_result_mb=1, Consider applying a skip and/or limit."), 2u);
  // A limit too large to multiply out is never reached.
  EXPECT_TRUE(NewConfigLimiter(ctx, 0, INT64_MAX - 1, 0, INT64_MAX / 2).CheckConfigLimits());
}

// The batch limit is inclusive, in contrast to the per-result size limit, which fails at equality.
TEST(ResultLimitsTest, BatchCheckPassesAtTheLimit) {
  LogCapture logs;
  BatchConfigLimiter limiter(logs.context(), 1);
  limiter.addSizeToTotalBatchSize(1 << 20);
  EXPECT_TRUE(limiter.CheckConfigLimits());
  // Sizes add up across calls: 1,048,576 passes, and this one extra byte makes 1,048,577, which
  // fails.
  limiter.addSizeToTotalBatchSize(1);
  EXPECT_FALSE(limiter.CheckConfigLimits());
  // A count of one also shows that the passing check before it logged nothing.
  EXPECT_EQ(logs.count("Batch result size too large, max_size_per_batch_result_mb=1, Consider applying a skip "
                       "and/or limit. Returning empty result!"),
            1u);
}

}  // namespace
}  // namespace ambry
