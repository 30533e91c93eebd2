// Large-$in batching: a query whose filter holds an "$in" list of many texts
// on a GIN-indexed top-level field is read by joining the table with a few
// text-array batches, which the index serves, instead of one long list.
// Thread-safe: pure functions over their arguments and the configuration.
#pragma once

#include <optional>
#include <string_view>

#include "lib/errors/error.h"
#include "lib/errors/result.h"

namespace ambry {

inline constexpr int DefaultLargeBatchOptSize = 100;
inline constexpr int DefaultLargeBatchOptMinSize = 10;

struct LargeBatchOptBounds {
  int defaultSize;
  int minSize;
  int maxSize;
};
// The configured bounds; a value of 0 or less stands for 100, 10 and 100.
LargeBatchOptBounds largeBatchOptBounds();
int DefaultLargeInBatchSize();

struct LargeBatchOpt {
  int size = 0;
  bool enabled = false;
};
// The request option large_batch_opt: off when absent, empty, "no", "off"
// or "false"; the default size for "yes", "auto" or "true"; an integer
// within the bounds as the size; anything else is InvalidQuery.
lib::Result<LargeBatchOpt> ParseLargeBatchOpt(std::optional<std::string_view> text);
lib::Error invalidLargeBatchOptError();

}  // namespace ambry
