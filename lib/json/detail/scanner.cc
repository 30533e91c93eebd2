#include "lib/json/detail/scanner.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace lib::json::detail {

size_t FirstInvalidUtf8(std::string_view text) {
  // The fast check passes nearly every text; the slow one finds the place.
  if (simdjson::validate_utf8(text.data(), text.size())) return text.size();
  return lib::format::FirstInvalidUtf8(text);
}

namespace {

// The length of the sequence a lead byte starts; 0 for a byte that starts
// none.
size_t SequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

size_t Utf8Checker::Check(std::string_view piece, size_t base) {
  if (bad_ != kNone) return bad_;
  size_t i = 0;
  if (held_n_ != 0) {
    const size_t want = SequenceLength(static_cast<unsigned char>(held_[0]));
    i = std::min(want - held_n_, piece.size());
    std::memcpy(held_ + held_n_, piece.data(), i);
    held_n_ += i;
    if (held_n_ < want) return kNone;
    held_n_ = 0;
    // The sequence alone decides; an invalid one is reported at its lead.
    if (lib::format::FirstInvalidUtf8(std::string_view(held_, want)) != want) return bad_ = held_at_;
  }
  const std::string_view rest = piece.substr(i);
  // A sequence that the piece ends before its last byte waits for the next.
  size_t open = 0;
  for (size_t k = 1; k <= 3 && k <= rest.size(); ++k) {
    const auto b = static_cast<unsigned char>(rest[rest.size() - k]);
    if ((b & 0xC0) == 0x80) continue;
    if (SequenceLength(b) > k) open = k;
    break;
  }
  const std::string_view whole = rest.substr(0, rest.size() - open);
  const size_t at = FirstInvalidUtf8(whole);
  if (at != whole.size()) return bad_ = base + i + at;
  std::memcpy(held_, rest.data() + whole.size(), open);
  held_n_ = open;
  held_at_ = base + i + whole.size();
  return kNone;
}

size_t Utf8Checker::End() {
  if (bad_ == kNone && held_n_ != 0) bad_ = held_at_;
  return bad_;
}

Error SyntaxError(std::string_view what, size_t at) {
  std::string message = "invalid JSON: ";
  message += what;
  message += " at offset ";
  message += std::to_string(at);
  return errors::New(std::move(message));
}

}  // namespace lib::json::detail
