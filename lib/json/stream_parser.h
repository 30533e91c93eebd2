// Reads JSON text handed over in pieces, as a request body arrives, into a
// value: for a whole document the same value and the same failures (texts
// and offsets) as Parse gives for the text in one piece, wherever the pieces
// are cut (inside a string, a number or an escape too). Used by the request
// bodies' consumer, so that a body is never held as text and tree at once.
// Not thread-safe: one parser per text.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace lib::json {

class StreamParser {
 public:
  enum class Mode {
    // The pieces are one document, read as Parse reads it.
    kDocument,
    // The first value of the text: reading stops where it ends and the bytes
    // after it are not examined. A number or literal that is the whole value
    // ends at the first byte that cannot continue it ("123abc" reads 123,
    // "truex" is refused). A failure is the first fault in reading order, an
    // invalid UTF-8 byte counting at its place.
    kFirstValue,
  };

  explicit StreamParser(Mode mode = Mode::kDocument);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Reads the next piece; returns how many of its bytes were read: all of
  // them, except in the piece where the first value ends (kFirstValue).
  size_t Feed(std::string_view piece);
  // True when no further piece can change the outcome.
  bool done() const;
  // The outcome at the end of the text (or once done()): the value, or
  // "invalid JSON: <what> at offset <n>", n counted from the first byte fed.
  // Call once.
  Result<Value> Finish();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace lib::json
