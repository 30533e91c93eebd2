/*
 * Cuts the elements of a JSON array out of a body that is read in pieces into one buffer. Next
 * drives a small state machine: it opens the array if that has not happened, skips blanks, checks
 * the separator and lets scanElement find the end of the element. All of them share begin_, end_
 * and base_, where base_ plus an index into the buffer is an offset in the body. fill may move or
 * grow the buffer, so pointers into it do not survive a call.
 */
#include "ambry/json_array_stream.h"

#include <cstring>

#include "ambry/db/tenant_db.h"
#include "ambry/errors/ambry_error.h"
#include "lib/errors/error.h"

namespace ambry {

namespace {

constexpr size_t kReadChunk = 256 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a number, true, false or null ends.
bool endsScalar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ',': case ']': case '}': case '[': case '{': case '"': case ':':
      return true;
    default:
      return false;
  }
}

}  // namespace

JSONArrayStream::JSONArrayStream(lib::http::BodyReader& body, size_t maxElementBytes)
    : body_(body), maxElementBytes_(maxElementBytes) {
  buf_.resize(kReadChunk);
}

bool JSONArrayStream::fill() {
  // Both the end of the body and a failure are final: the body is not read again after either.
  if (eof_ || err_) return false;
  // Room for a whole read: move the unread bytes to the front, and grow only
  // when they fill the buffer (one element, bounded by the element limit).
  if (buf_.size() - end_ < kReadChunk / 4) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      // base_ gains what begin_ loses, so offset() reads the same before and after the move.
      base_ += begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < kReadChunk / 4) buf_.resize(buf_.size() * 2);
  }
  lib::Result<size_t> n = body_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) {
    err_ = n.error();
    readFailed_ = true;
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

bool JSONArrayStream::skipBlanks() {
  for (;;) {
    while (begin_ < end_ && isBlank(buf_[begin_])) ++begin_;
    if (begin_ < end_) return true;
    // Nothing unread is kept: start the buffer over.
    base_ += begin_;
    begin_ = end_ = 0;
    if (!fill()) return false;
  }
}

lib::Error JSONArrayStream::syntax(std::string_view what, uint64_t at) const {
  return lib::errors::Errorf("invalid JSON: %s at offset %d", what, at);
}

lib::Error JSONArrayStream::Open() {
  // skipBlanks gives false for a finished body and for a failed read; err_ tells them apart.
  if (!skipBlanks()) return err_ ? err_ : EndOfInput();
  if (buf_[begin_] != '[') return syntax("expected '[' to open the array of documents", offset());
  ++begin_;
  state_ = State::kFirst;
  return {};
}

lib::Result<std::string_view> JSONArrayStream::scanElement() {
  const char first = buf_[begin_];
  const bool container = first == '{' || first == '[';
  bool inString = first == '"';
  const bool scalar = !container && !inString;
  if (scalar && endsScalar(first)) return syntax("expected an array element", offset());
  bool escape = false;
  int depth = 0;
  // An opening quote counts as scanned, or the loop would take it for the closing one. An opening
  // bracket is left to the loop, which raises depth to 1.
  size_t scanned = inString ? 1 : 0;
  for (;;) {
    if (begin_ + scanned == end_) {
      if (!fill()) {
        if (err_) return err_;
        if (scalar) break;  // the value is checked when it is parsed
        return syntax("unexpected end of input inside an array element", base_ + end_);
      }
      continue;
    }
    // Computed anew each round because fill may have moved the bytes; scanned is relative to
    // begin_ and stays valid.
    const char* start = buf_.data() + begin_;
    const char* p = start + scanned;
    const char* const e = buf_.data() + end_;
    bool done = false;
    if (scalar) {
      while (p < e && !endsScalar(*p)) ++p;
      // A scalar that reaches the end of the buffer may go on in the next read, as "12" then "3",
      // so only a terminator completes it.
      done = p < e;
    } else {
      for (; p < e; ++p) {
        const char c = *p;
        if (inString) {
          if (escape) {
            escape = false;
          } else if (c == '\\') {
            escape = true;
          } else if (c == '"') {
            inString = false;
            if (depth == 0) {
              ++p;
              done = true;
              break;
            }
          }
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          // Both kinds of bracket share one count; whether they pair up is left to the element's
          // parser.
          if (--depth == 0) {
            ++p;
            done = true;
            break;
          }
        }
      }
    }
    scanned = static_cast<size_t>(p - start);
    // Tested after each round, before more is read, so an unfinished element cannot keep growing
    // the buffer.
    if (scanned > maxElementBytes_) {
      return errors::New("BeyondAPILimits", "A single document may not be larger than %dMB.", 16);
    }
    if (done) break;
  }
  std::string_view element(buf_.data() + begin_, scanned);
  begin_ += scanned;
  return element;
}

lib::Error JSONArrayStream::checkTrailing() {
  if (skipBlanks()) return syntax("unexpected text after the closing ']'", offset());
  return err_;
}

lib::Result<std::optional<std::string_view>> JSONArrayStream::Next() {
  auto endOfInput = [this]() -> lib::Error {
    if (err_) return err_;
    return syntax("unexpected end of input before the closing ']'", offset());
  };
  auto close = [this]() -> lib::Result<std::optional<std::string_view>> {
    ++begin_;
    state_ = State::kDone;
    if (lib::Error err = checkTrailing()) return err;
    return std::optional<std::string_view>();
  };
  switch (state_) {
    case State::kBeforeOpen:
      if (lib::Error err = Open()) return err;
      // Open has set kFirst, so this recursion goes one level deep.
      return Next();
    case State::kDone:
      return std::optional<std::string_view>();
    case State::kFirst:
      if (!skipBlanks()) return endOfInput();
      if (buf_[begin_] == ']') return close();
      break;
    case State::kAfterElement:
      if (!skipBlanks()) return endOfInput();
      if (buf_[begin_] == ']') return close();
      if (buf_[begin_] != ',') return syntax("expected ',' or ']' after an array element", offset());
      ++begin_;
      // After a comma an element must follow: a "]" here reaches scanElement, which rejects it.
      if (!skipBlanks()) return endOfInput();
      break;
  }
  lib::Result<std::string_view> element = scanElement();
  if (!element) return element.error();
  state_ = State::kAfterElement;
  return std::optional<std::string_view>(*element);
}

}  // namespace ambry
