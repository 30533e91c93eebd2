#include "restapi/operations/json_consumer.h"

#include <string>
#include <string_view>

#include "ambry/errors/ambry_error.h"

namespace restapi::operations {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Finds where the first JSON value of a byte stream ends, chunk by chunk,
// without checking its grammar (the parser does that on the collected text).
class ValueEnd {
 public:
  enum class Kind { kNone, kContainer, kString, kNumber, kLiteral, kOther };

  // How many bytes of chunk belong to the value; done() tells whether it
  // ended within them.
  size_t Feed(std::string_view chunk) {
    size_t i = 0;
    if (kind_ == Kind::kNone && !chunk.empty()) start(chunk[i++]);
    for (; i < chunk.size() && !done_; ++i) {
      const char c = chunk[i];
      switch (kind_) {
        case Kind::kNumber:
        case Kind::kLiteral:
          if (kind_ == Kind::kNumber ? !isNumberChar(c) : !isLetter(c)) {
            done_ = true;
            return i;  // the byte after the value is not part of it
          }
          break;
        case Kind::kString:
        case Kind::kContainer:
          if (in_string_) {
            if (escaped_) {
              escaped_ = false;
            } else if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              in_string_ = false;
              if (kind_ == Kind::kString) done_ = true;
            }
          } else if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            if (++depth_ > lib::json::kMaxDepth) too_deep_ = true;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) done_ = true;
          }
          if (too_deep_) return i + 1;
          break;
        default:
          break;
      }
    }
    return i;
  }

  bool done() const { return done_; }
  bool too_deep() const { return too_deep_; }

 private:
  void start(char c) {
    if (c == '{' || c == '[') {
      kind_ = Kind::kContainer;
      depth_ = 1;
    } else if (c == '"') {
      kind_ = Kind::kString;
      in_string_ = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      kind_ = Kind::kNumber;
    } else if (isLetter(c)) {
      kind_ = Kind::kLiteral;
    } else {
      kind_ = Kind::kOther;  // the parser names the bad byte
      done_ = true;
    }
  }

  Kind kind_ = Kind::kNone;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool done_ = false;
  bool too_deep_ = false;
};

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
  std::string text;
  ValueEnd end;
  while (!end.done()) {
    lib::Result<std::string_view> chunk = body.Peek();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;  // the parser reports a value cut short
    const size_t n = end.Feed(*chunk);
    if (text.size() + n > limit_) return BodyTooLarge(limit_);
    text.append(chunk->data(), n);
    body.Consume(n);
    if (end.too_deep()) {
      return lib::errors::New("invalid JSON: nesting deeper than 512 levels at offset " +
                              std::to_string(text.size() - 1));
    }
  }
  lib::Result<lib::json::Value> v = lib::json::Parse(text);
  if (!v.ok()) return v.error();
  target = std::move(*v);
  return {};
}

}  // namespace restapi::operations
