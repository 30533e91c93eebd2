#include "restapi/operations/json_consumer.h"

#include <string_view>

#include "ambry/errors/ambry_error.h"
#include "lib/json/stream_parser.h"

namespace restapi::operations {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const lib::Error& ErrEndOfInput() {
  static const lib::Error err = lib::errors::New("EOF");
  return err;
}

lib::Error BodyTooLarge(size_t limit) {
  return ambry::errors::New(ambry::errors::ErrorCode("BeyondAPILimits"),
                            "request body is larger than the limit of %d bytes", static_cast<int64_t>(limit));
}

lib::Error JSONConsumer::Consume(BufferedBody& body, lib::json::Value& target) const {
  // White space before the value.
  for (;;) {
    lib::Result<std::string_view> chunk = body.Peek();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) return ErrEndOfInput();
    size_t n = 0;
    while (n < chunk->size() && isSpace((*chunk)[n])) ++n;
    body.Consume(n);
    if (n < chunk->size()) break;
  }
  // The value is parsed as its bytes arrive; only they are taken.
  lib::json::StreamParser parser(lib::json::StreamParser::Mode::kFirstValue);
  size_t taken = 0;
  while (!parser.done()) {
    lib::Result<std::string_view> chunk = body.Peek();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;  // the parser reports a value cut short
    if (taken == limit_) {
      // Only a value that ends here fits: a number or literal needs to see
      // the next byte, and must not take it.
      if (parser.Feed(chunk->substr(0, 1)) != 0 || !parser.done()) return BodyTooLarge(limit_);
      break;
    }
    const size_t n = parser.Feed(chunk->substr(0, limit_ - taken));
    taken += n;
    body.Consume(n);
  }
  lib::Result<lib::json::Value> v = parser.Finish();
  if (!v.ok()) return v.error();
  target = std::move(*v);
  return {};
}

}  // namespace restapi::operations
