// Consumers read a request body into a value; the JSON consumer reads
// exactly one JSON value from the start of the body and leaves the bytes
// after it unread in the body's buffer.
// Thread-safe: consumers keep no state; a body is one per request.
#pragma once

#include "lib/errors/error.h"
#include "lib/json/value.h"
#include "restapi/operations/buffered_body.h"

namespace restapi::operations {

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Reads one value from the body into target. A body that ends before any
  // value gives ErrEndOfInput().
  virtual lib::Error Consume(BufferedBody& body, lib::json::Value& target) const = 0;
};

// The failure of a body that ends before a value begins ("EOF").
const lib::Error& ErrEndOfInput();

// The most bytes of one JSON value the consumer reads by default.
inline constexpr size_t kJSONBodyLimit = 128 * 1024 * 1024;

// Numbers keep their exact decimal text. Only the bytes of the first value
// (and the white space before it) are taken from the body, and they are
// parsed as they arrive: the body's text is not held beside the value.
// Failures are those of the JSON parser, offsets counted from the value's
// first byte. A value longer than the limit is refused with
// "BeyondAPILimits" (400) as soon as the limit is passed, so the rest of the
// body is never read (and the connection closes). Bodies kept as streams
// (imports) do not pass through here.
class JSONConsumer : public Consumer {
 public:
  explicit JSONConsumer(size_t limit = kJSONBodyLimit) : limit_(limit) {}
  lib::Error Consume(BufferedBody& body, lib::json::Value& target) const override;

 private:
  const size_t limit_;
};

// The failure of a value over the limit: a "BeyondAPILimits" AmbryError.
lib::Error BodyTooLarge(size_t limit);

}  // namespace restapi::operations
