// JSONArrayStream: reads a request body that holds one JSON array and hands
// out the text of one element at a time, so that a large import never holds
// the body whole. It finds where each element ends (strings, escapes and
// nesting); each element is then parsed and checked on its own. Only "]"
// ends the array, and nothing but white space may follow it.
// Not thread-safe: one per body, used by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/http/request.h"

namespace ambry {

// The largest element text accepted, white space included: four times the
// document limit, so that memory stays bounded whatever the body holds.
inline constexpr size_t kMaxImportElementBytes = 64u << 20;

class JSONArrayStream {
 public:
  explicit JSONArrayStream(lib::http::BodyReader& body, size_t maxElementBytes = kMaxImportElementBytes);

  // Reads up to the opening "[". An empty or blank body gives EndOfInput()
  // (tenant_db.h); a read failure is returned as it is and sets
  // readFailed(); anything but "[" is a syntax failure.
  lib::Error Open();
  // The next element's text, valid until the next call; nullopt once the
  // closing "]" has been read and only white space followed it. Syntax
  // failures read "invalid JSON: <what> at offset <n>" (n counted from the
  // start of the body); an element beyond the limit gives BeyondAPILimits.
  lib::Result<std::optional<std::string_view>> Next();

  bool readFailed() const { return readFailed_; }
  // Bytes of the body consumed so far.
  uint64_t offset() const { return base_ + begin_; }

 private:
  enum class State { kBeforeOpen, kFirst, kAfterElement, kDone };

  // Makes at least one more byte available at buf_[end_]; false at the end
  // of the body or on a read failure (err_ then holds it).
  bool fill();
  // Skips white space; false at the end of the body (or a read failure).
  bool skipBlanks();
  lib::Error syntax(std::string_view what, uint64_t at) const;
  lib::Result<std::string_view> scanElement();
  lib::Error checkTrailing();

  lib::http::BodyReader& body_;
  const size_t maxElementBytes_;
  std::string buf_;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // end of the bytes read
  uint64_t base_ = 0;  // body offset of buf_[0]
  bool eof_ = false;
  bool readFailed_ = false;
  lib::Error err_;
  State state_ = State::kBeforeOpen;
};

}  // namespace ambry
