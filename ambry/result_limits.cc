/*
 * Decides whether a query may take another row and whether a batch may keep its results, and turns
 * query options into checked limits. A ConfigLimiter is a snapshot judged on the numbers it was
 * given, while a BatchConfigLimiter keeps a running total that callers must add to before
 * checking. A limit of zero switches its check off. computeBatchConfig hands the batch limiter on
 * by shared pointer, so queries given the same one add to the same total.
 */
#include "ambry/result_limits.h"

#include <cstdint>

#include "ambry/errors/ambry_error.h"
#include "lib/format/format.h"
#include "lib/observability/logging/context.h"

namespace ambry {

namespace logging = lib::observability::logging;

namespace {

// limitMb in bytes; limits too large to be reached by any result saturate.
int64_t mbToBytes(int64_t limitMb) {
  // Compares by division because the product could overflow. The largest limit multiplied out is
  // 8,796,093,022,207 MB.
  return limitMb > INT64_MAX / kBytesPerMB ? INT64_MAX : limitMb * kBytesPerMB;
}

}  // namespace

// The count leaves out the row under test, hence the + 1: with a limit of 2 and 1 accepted, 2 <= 2
// passes; with 2 accepted, 3 fails.
bool ConfigLimiter::checkMaxRowsPerQueryLimit() const {
  if (maxRowsPerQuery == 0 || currentNumRowsInQuery + 1 <= maxRowsPerQuery) return true;
  logging::From(ctx).Warn(lib::format::Sprintf(
      "Too many rows in result, max_rows_per_query=%d, Consider applying a skip and/or limit.", maxRowsPerQuery));
  return false;
}

// Strictly less, so a total exactly at the limit already fails.
bool ConfigLimiter::checkMaxSizePerResultMbLimit() const {
  if (maxSizePerResultMb == 0 || resultSizeBytes < mbToBytes(maxSizePerResultMb)) return true;
  logging::From(ctx).Warn(lib::format::Sprintf(
      "Result size too large, max_size_per_result_mb=%d, Consider applying a skip and/or limit.", maxSizePerResultMb));
  return false;
}

bool ConfigLimiter::CheckConfigLimits() const { return checkMaxRowsPerQueryLimit() && checkMaxSizePerResultMbLimit(); }

ConfigLimiter NewConfigLimiter(const lib::Context& ctx, int64_t currentNumRowsInQuery, int64_t resultSizeBytes,
                               int64_t maxRowsPerQuery, int64_t maxSizePerResultMb) {
  return ConfigLimiter{ctx, currentNumRowsInQuery, resultSizeBytes, maxRowsPerQuery, maxSizePerResultMb};
}

// Unlike the per-result check, a total equal to the limit passes.
bool BatchConfigLimiter::checkMaxSizePerBatchResultMbLimit() const {
  if (maxSizePerBatchResultMb_ == 0 || totalBatchSizeBytes_ <= mbToBytes(maxSizePerBatchResultMb_)) return true;
  logging::From(ctx_).Warn(lib::format::Sprintf(
      "Batch result size too large, max_size_per_batch_result_mb=%d, Consider applying a skip and/or limit. "
      "Returning empty result!",
      maxSizePerBatchResultMb_));
  return false;
}

// Zero is a success holding a null pointer, so callers must test the pointer as well as the
// result.
lib::Result<std::shared_ptr<BatchConfigLimiter>> NewBatchConfigLimiter(const lib::Context& ctx,
                                                                       int64_t maxSizePerBatchResultMb) {
  if (maxSizePerBatchResultMb < 0) {
    return errors::New("InvalidMaxSizePerBatchResultMb", "maxSizePerBatchResultMb field cannot be negative");
  }
  if (maxSizePerBatchResultMb == 0) return std::shared_ptr<BatchConfigLimiter>();
  return std::make_shared<BatchConfigLimiter>(ctx, maxSizePerBatchResultMb);
}

// Unset options count as 0. The settings are checked in order and the first negative one is
// reported.
lib::Result<BatchConfig> computeBatchConfig(const QueryOptions& options) {
  BatchConfig config;
  const int64_t batchsize = options.batchsize.value_or(0);
  if (batchsize < 0) return errors::New("InvalidBatchSize", "batchsize field cannot be negative");
  // Capped before multiplying, so 100 becomes 64 MB, 67,108,864 bytes, and a huge setting can't
  // overflow.
  config.batchSizeBytes = (batchsize > kMaxBatchSizeMB ? kMaxBatchSizeMB : batchsize) * kBytesPerMB;
  config.maxRowsPerQuery = options.maxRowsPerQuery.value_or(0);
  if (config.maxRowsPerQuery < 0) {
    return errors::New("InvalidMaxRowsPerQuery", "maxRowsPerQuery field cannot be negative");
  }
  config.maxSizePerResultMb = options.maxSizePerResultMb.value_or(0);
  if (config.maxSizePerResultMb < 0) {
    return errors::New("InvalidMaxSizePerResultMb", "maxSizePerResultMb field cannot be negative");
  }
  config.batchLimiter = options.batchConfigLimiter;
  return config;
}

}  // namespace ambry
