#include "ambry/large_in_batching.h"

#include <charconv>
#include <string>

#include "ambry/cfg/config.h"
#include "ambry/errors/ambry_error.h"

namespace ambry {

namespace {

int orDefault(int64_t configured, int def) {
  return configured > 0 && configured <= INT32_MAX ? static_cast<int>(configured) : def;
}

}  // namespace

LargeBatchOptBounds largeBatchOptBounds() {
  return LargeBatchOptBounds{
      .defaultSize = orDefault(cfg::Feature.LargeBatchOptDefaultSize, DefaultLargeBatchOptSize),
      .minSize = orDefault(cfg::Feature.LargeBatchOptMinSize, DefaultLargeBatchOptMinSize),
      .maxSize = orDefault(cfg::Feature.LargeBatchOptMaxSize, DefaultLargeBatchOptSize),
  };
}

int DefaultLargeInBatchSize() { return largeBatchOptBounds().defaultSize; }

lib::Error invalidLargeBatchOptError() {
  const LargeBatchOptBounds b = largeBatchOptBounds();
  return errors::New("InvalidQuery", "large_batch_opt must be auto, true, yes, or an integer between %d and %d",
                     b.minSize, b.maxSize);
}

lib::Result<LargeBatchOpt> ParseLargeBatchOpt(std::optional<std::string_view> text) {
  if (!text) return LargeBatchOpt{};
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  std::string_view t = *text;
  const size_t first = t.find_first_not_of(kBlank);
  if (first != std::string_view::npos) t = t.substr(first, t.find_last_not_of(kBlank) - first + 1);
  std::string lower(first == std::string_view::npos ? std::string_view() : t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "no" || lower == "off" || lower == "false") return LargeBatchOpt{};
  if (lower == "yes" || lower == "auto" || lower == "true") return LargeBatchOpt{DefaultLargeInBatchSize(), true};
  const LargeBatchOptBounds b = largeBatchOptBounds();
  int n = 0;
  const char* end = lower.data() + lower.size();
  auto [ptr, ec] = std::from_chars(lower.data() + (lower[0] == '+' ? 1 : 0), end, n);
  if (ec == std::errc() && ptr == end && n >= b.minSize && n <= b.maxSize) return LargeBatchOpt{n, true};
  return invalidLargeBatchOptError();
}

}  // namespace ambry
