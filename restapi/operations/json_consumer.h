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

// Numbers keep their exact decimal text. Only the bytes of the first value
// (and the white space before it) are taken from the body; the value itself
// is held in memory to be parsed, nothing after it is.
class JSONConsumer : public Consumer {
 public:
  lib::Error Consume(BufferedBody& body, lib::json::Value& target) const override;
};

}  // namespace restapi::operations
