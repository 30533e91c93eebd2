// Result limits of record queries: the byte budget of one result, the row
// and size limits of one query, and the size limit summed over the queries
// of one batch request. Row materialisation evaluates them row by row.
// One MB is 1,048,576 bytes throughout.
// Not thread-safe: a ConfigLimiter is made per row; a BatchConfigLimiter is
// shared by the queries of one batch request, which run one after another.
#pragma once

#include <cstdint>
#include <memory>

#include "ambry/query_options.h"
#include "lib/context/context.h"
#include "lib/errors/result.h"

namespace ambry {

inline constexpr int64_t kBytesPerMB = 1 << 20;
// The largest byte budget of one result: 64 MB.
inline constexpr int64_t kMaxBatchSizeMB = 64;

// The row and per-query size limits, for the row under test.
struct ConfigLimiter {
  lib::Context ctx;                   // its logger receives the warnings
  int64_t currentNumRowsInQuery = 0;  // records accepted so far
  int64_t resultSizeBytes = 0;        // running total, the row under test included
  int64_t maxRowsPerQuery = 0;        // 0: no limit
  int64_t maxSizePerResultMb = 0;     // 0: no limit

  // The row check and, only when it passes, the size check; each failing
  // check logs its warning.
  bool CheckConfigLimits() const;
  bool checkMaxRowsPerQueryLimit() const;
  bool checkMaxSizePerResultMbLimit() const;
};

ConfigLimiter NewConfigLimiter(const lib::Context& ctx, int64_t currentNumRowsInQuery, int64_t resultSizeBytes,
                               int64_t maxRowsPerQuery, int64_t maxSizePerResultMb);

class BatchConfigLimiter {
 public:
  BatchConfigLimiter(lib::Context ctx, int64_t maxSizePerBatchResultMb)
      : ctx_(std::move(ctx)), maxSizePerBatchResultMb_(maxSizePerBatchResultMb) {}

  // Passes while the batch total is at most the limit; logs a warning when not.
  bool CheckConfigLimits() const { return checkMaxSizePerBatchResultMbLimit(); }
  bool checkMaxSizePerBatchResultMbLimit() const;
  void addSizeToTotalBatchSize(int64_t bytes) { totalBatchSizeBytes_ += bytes; }
  int64_t totalBatchSizeBytes() const { return totalBatchSizeBytes_; }
  int64_t maxSizePerBatchResultMb() const { return maxSizePerBatchResultMb_; }

 private:
  lib::Context ctx_;
  int64_t totalBatchSizeBytes_ = 0;
  int64_t maxSizePerBatchResultMb_;
};

// A limiter for a batch request: none for 0, an InvalidMaxSizePerBatchResultMb
// failure for a negative value.
lib::Result<std::shared_ptr<BatchConfigLimiter>> NewBatchConfigLimiter(const lib::Context& ctx,
                                                                       int64_t maxSizePerBatchResultMb);

struct BatchConfig {
  int64_t batchSizeBytes = 0;  // byte budget of one result; 0: none
  int64_t maxRowsPerQuery = 0;
  int64_t maxSizePerResultMb = 0;
  std::shared_ptr<BatchConfigLimiter> batchLimiter;
};

// The limits of a query from its options; negative settings fail before any
// SQL runs.
lib::Result<BatchConfig> computeBatchConfig(const QueryOptions& options);

}  // namespace ambry
