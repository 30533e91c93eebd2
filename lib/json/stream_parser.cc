#include "lib/json/stream_parser.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/detail/scanner.h"
#include "lib/json/detail/value_builder.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

using detail::Frame;
using detail::Into;
using detail::kMaxInput;
using detail::Scratch;
using detail::ValueBuilder;

// Reads a text in pieces with the tokens of detail::Reader and the
// decisions of detail::Scanner, taken one step at a time so that it can stop
// at the end of any piece: the open containers are kept as frames, and a
// token that a piece cuts is gathered whole before it is read. Parse keeps
// the recursive scanner, which raw_json's builders share: this loop on a
// whole text runs 7-12% more instructions on bench/json_bench.cc's
// documents. The stream parser's differential test holds both to the same
// outcome for every text.
class Reading {
 public:
  Reading(Scratch& scratch, bool first_value) : s_(scratch), b_(scratch), first_value_(first_value) {
    s_.frames.clear();
  }

  int deepest() const { return b_.deepest(); }

  // Document mode.
  size_t FeedDocument(std::string_view piece) {
    if (Decided()) return Skip(piece);
    if (piece.size() > kMaxInput - base_) {
      too_large_ = true;
      return Skip(piece);
    }
    if (utf8_.Check(piece, base_) != detail::Utf8Checker::kNone) return Skip(piece);
    if (state_ != kFailed) Scan(piece, false);
    return Skip(piece);
  }

  Result<Value> FinishDocument() {
    if (too_large_) return detail::SyntaxError("document too large", kMaxInput);
    const size_t bad = utf8_.End();
    if (bad != detail::Utf8Checker::kNone) return detail::SyntaxError("invalid UTF-8", bad);
    if (state_ != kFailed) Scan({}, true);
    return Outcome();
  }

  // First-value mode.
  size_t FeedValue(std::string_view piece) {
    if (Decided()) return 0;
    if (piece.size() > kMaxInput - base_) {
      Fault("document too large", kMaxInput);
      return piece.size();
    }
    const size_t bad = utf8_.Check(piece, base_);
    if (state_ != kFailed) Scan(piece, false);
    size_t read = piece.size();
    if (state_ == kDone) read = value_end_ - base_;
    base_ += piece.size();
    Settle(bad, false);
    return read;
  }

  Result<Value> FinishValue() {
    if (!Decided()) {
      if (state_ != kFailed) Scan({}, true);
      Settle(utf8_.End(), true);
    }
    return Outcome();
  }

  // No further piece can change the outcome.
  bool Decided() const {
    if (first_value_) return state_ == kDone || (state_ == kFailed && !held_);
    return too_large_ || utf8_.bad() != detail::Utf8Checker::kNone;
  }

  Result<Value> Outcome() {
    if (state_ == kFailed) return detail::SyntaxError(what_, where_);
    return std::move(out_);
  }

 private:
  enum State : uint8_t {
    kStart,         // blanks before the value
    kValue,         // a value goes to slot_
    kFirstElement,  // after '['
    kFirstMember,   // after '{'
    kName,          // a member name
    kColon,         // after a member name
    kNext,          // after an element or member
    kEnd,           // after the value: blanks only
    kDone,          // the first value has been read (first-value mode)
    kFailed,
  };

  // A token that a piece cut, gathered in pending_.
  enum class Token : uint8_t { kNone, kString, kNumber, kLiteral, kTopNumber, kTopLiteral };

  size_t Skip(std::string_view piece) {
    base_ += piece.size();
    return piece.size();
  }

  size_t At(const detail::Reader& r, const char* p) const { return base_ + static_cast<size_t>(p - r.begin()); }

  void Fault(const char* what, size_t at) {
    what_ = what;
    where_ = at;
    state_ = kFailed;
  }
  void Fault(const detail::Reader& r, const char* what, const char* where) { Fault(what, At(r, where)); }

  // First-value mode: the first fault in reading order, invalid UTF-8 (bad)
  // among it. A fault at a sequence that the pieces so far leave open waits
  // for the next piece.
  void Settle(size_t bad, bool ended) {
    held_ = false;
    switch (state_) {
      case kDone:
        if (bad < value_end_) Fault("invalid UTF-8", bad);
        break;
      case kFailed:
        if (bad <= where_) {
          Fault("invalid UTF-8", bad);
        } else if (!ended && utf8_.open_at() <= where_) {
          held_ = true;
        }
        break;
      default:
        // Every byte read so far belongs to the value.
        if (bad != detail::Utf8Checker::kNone) Fault("invalid UTF-8", bad);
        break;
    }
  }

  // A value is complete.
  void Closed() { state_ = s_.frames.empty() ? kEnd : kNext; }

  // The piece ends where a byte is needed.
  void Short(const detail::Reader& r, bool last) {
    if (last) Fault(r, "unexpected end of input", r.at());
  }

  void Scan(std::string_view piece, bool last) {
    detail::Reader r(piece, s_.text);
    if (token_ != Token::kNone && !Resume(r, last)) return;
    std::vector<Frame>& frames = s_.frames;
    while (true) {
      switch (state_) {
        case kStart:
          r.SkipBlanks();
          if (r.AtEnd()) {
            if (last) Fault(r, "empty input", r.at());
            return;
          }
          slot_ = &out_;
          state_ = kValue;
          break;
        case kValue:
          r.SkipBlanks();
          if (r.AtEnd()) return Short(r, last);
          if (!ReadValue(r, last)) return;
          break;
        case kFirstElement: {
          r.SkipBlanks();
          if (r.AtEnd()) return Short(r, last);
          Frame& f = frames.back();
          if (*r.at() == ']') {
            r.MoveTo(r.at() + 1);
            b_.EmptyArray(Into{f.slot});
            frames.pop_back();
            Closed();
            break;
          }
          f.elements = b_.BeginArray(Into{f.slot}, static_cast<int>(frames.size()));
          slot_ = b_.Element(f.elements, r.at()).v;
          state_ = kValue;
          break;
        }
        case kFirstMember: {
          r.SkipBlanks();
          if (r.AtEnd()) return Short(r, last);
          Frame& f = frames.back();
          if (*r.at() == '}') {
            r.MoveTo(r.at() + 1);
            b_.EmptyObject(Into{f.slot});
            frames.pop_back();
            Closed();
            break;
          }
          f.members = b_.BeginObject(Into{f.slot}, static_cast<int>(frames.size()));
          state_ = kName;
          break;
        }
        case kName: {
          r.SkipBlanks();
          if (r.AtEnd()) return Short(r, last);
          if (*r.at() != '"') return Fault(r, "expected a member name", r.at());
          std::string_view name;
          if (!r.ReadString<true>(name)) {
            if (!Cut(r, Token::kString, last)) return;
            break;
          }
          Frame& f = frames.back();
          f.member = b_.Name(f.members, name);
          state_ = kColon;
          break;
        }
        case kColon: {
          r.SkipBlanks();
          if (r.AtEnd()) return Short(r, last);
          if (*r.at() != ':') return Fault(r, "expected ':'", r.at());
          r.MoveTo(r.at() + 1);
          Frame& f = frames.back();
          slot_ = b_.Member(f.members, f.member, r.at()).v;
          state_ = kValue;
          break;
        }
        case kNext: {
          r.SkipBlanks();
          if (r.AtEnd()) return Short(r, last);
          Frame& f = frames.back();
          const char c = *r.at();
          if (!f.object) {
            if (c == ',') {
              r.MoveTo(r.at() + 1);
              slot_ = b_.Element(f.elements, r.at()).v;
              state_ = kValue;
            } else if (c == ']') {
              r.MoveTo(r.at() + 1);
              b_.EndArray(f.elements, Into{f.slot});
              frames.pop_back();
              Closed();
            } else {
              return Fault(r, "expected ',' or ']'", r.at());
            }
          } else {
            if (c == ',') {
              r.MoveTo(r.at() + 1);
              state_ = kName;
            } else if (c == '}') {
              r.MoveTo(r.at() + 1);
              b_.EndObject(f.members, Into{f.slot});
              frames.pop_back();
              Closed();
            } else {
              return Fault(r, "expected ',' or '}'", r.at());
            }
          }
          break;
        }
        case kEnd:
          if (first_value_) {
            state_ = kDone;
            value_end_ = At(r, r.at());
            return;
          }
          r.SkipBlanks();
          if (!r.AtEnd()) Fault(r, "trailing content", r.at());
          return;
        case kDone:
        case kFailed:
          return;
      }
    }
  }

  // The value at the current place (past blanks); false when the scan
  // stops (a fault, or a token gathered to the end of the piece).
  bool ReadValue(detail::Reader& r, bool last) {
    const char* const start = r.at();
    switch (*start) {
      case '"': {
        std::string_view s;
        if (!r.ReadString<true>(s)) return Cut(r, Token::kString, last);
        b_.String(Into{slot_}, s);
        Closed();
        return true;
      }
      case '[':
      case '{': {
        if (static_cast<int>(s_.frames.size()) + 1 > kMaxDepth) {
          Fault(r, "nesting deeper than 512 levels", start);
          return false;
        }
        r.MoveTo(start + 1);
        s_.frames.push_back(Frame{slot_, *start == '{'});
        state_ = *start == '{' ? kFirstMember : kFirstElement;
        return true;
      }
      case 't': return Literal(r, "true", last);
      case 'f': return Literal(r, "false", last);
      case 'n': return Literal(r, "null", last);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        if (Top()) return Gather(r, Token::kTopNumber, start, last);
        std::string_view text;
        const bool ok = r.ReadNumber(text);
        // A number that reaches the end of the piece may go on in the next.
        if (!last && (!ok || r.AtEnd())) return Gather(r, Token::kNumber, start, last);
        if (!ok) {
          Fault(r, r.what(), r.where());
          return false;
        }
        b_.Number(Into{slot_}, text);
        Closed();
        return true;
      }
      case '+':
      case '.': Fault(r, "invalid number", start); return false;
      default:
        Fault(r, detail::IsLetter(*start) ? "invalid literal" : "expected a value", start);
        return false;
    }
  }

  // The value alone in first-value mode: its number or literal ends where
  // a byte cannot continue it, whatever follows.
  bool Top() const { return first_value_ && s_.frames.empty(); }

  bool Literal(detail::Reader& r, std::string_view word, bool last) {
    const char* const start = r.at();
    if (Top()) return Gather(r, Token::kTopLiteral, start, last);
    const bool ok = r.ReadLiteral(word);
    if (!last && (!ok || r.AtEnd())) return Gather(r, Token::kLiteral, start, last);
    if (!ok) {
      Fault(r, r.what(), r.where());
      return false;
    }
    if (word[0] == 'n') {
      b_.Null(Into{slot_});
    } else {
      b_.Bool(Into{slot_}, word[0] == 't');
    }
    Closed();
    return true;
  }

  // A string the reader refused: cut by the end of the piece, or at fault.
  bool Cut(detail::Reader& r, Token token, bool last) {
    if (last) {
      Fault(r, r.what(), r.where());
      return false;
    }
    return Gather(r, token, r.at(), last);
  }

  // Gathers the token at the current place into pending_, then reads it
  // when it is whole.
  bool Gather(detail::Reader& r, Token token, const char* from, bool last) {
    r.MoveTo(from);
    token_ = token;
    token_at_ = At(r, from);
    escaped_ = false;
    pending_.clear();
    return Resume(r, last);
  }

  // Adds what the piece holds of the gathered token; reads it once it is
  // whole (or the text ends). False when the scan stops.
  bool Resume(detail::Reader& r, bool last) {
    const char* q = r.at();
    const char* const end = r.end();
    bool whole = false;
    switch (token_) {
      case Token::kString:
        // To the closing quote or a control character, which ends it too;
        // the reader then decides as it would on the whole text.
        if (pending_.empty()) ++q;
        while (q != end) {
          const char c = *q++;
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"' || static_cast<unsigned char>(c) < 0x20) {
            whole = true;
            break;
          }
        }
        break;
      case Token::kNumber:
        while (q != end && detail::ContinuesToken(*q)) ++q;
        whole = q != end;
        break;
      case Token::kTopNumber:
        while (q != end && IsNumberByte(*q)) ++q;
        whole = q != end;
        break;
      case Token::kLiteral:
      case Token::kTopLiteral: {
        // The reader looks at most one byte past the longest word.
        const size_t room = 6 - pending_.size();
        const char* const stop = end - q > static_cast<ptrdiff_t>(room) ? q + room : end;
        const bool top = token_ == Token::kTopLiteral;
        while (q != stop && (top ? detail::IsLetter(*q) : detail::ContinuesToken(*q))) ++q;
        whole = q != end || pending_.size() + static_cast<size_t>(q - r.at()) == 6;
        break;
      }
      case Token::kNone: break;
    }
    pending_.append(r.at(), q);
    r.MoveTo(q);
    if (!whole && !last) return false;
    return ReadGathered();
  }

  static bool IsNumberByte(char c) { return detail::IsDigit(c) || c == '-' || c == '+' || c == '.' || (c | 0x20) == 'e'; }

  bool ReadGathered() {
    detail::Reader t(pending_, s_.text);
    const Token token = std::exchange(token_, Token::kNone);
    bool ok = true;
    switch (token) {
      case Token::kString: {
        std::string_view s;
        ok = t.ReadString<true>(s);
        if (!ok) break;
        if (state_ == kName) {
          Frame& f = s_.frames.back();
          f.member = b_.Name(f.members, s);
          state_ = kColon;
          return true;
        }
        b_.String(Into{slot_}, s);
        break;
      }
      case Token::kNumber:
      case Token::kTopNumber: {
        std::string_view text;
        ok = t.ReadNumber(text);
        if (ok) b_.Number(Into{slot_}, text);
        break;
      }
      case Token::kLiteral:
      case Token::kTopLiteral: {
        const char c = pending_[0];
        ok = t.ReadLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null");
        if (!ok) break;
        if (c == 'n') {
          b_.Null(Into{slot_});
        } else {
          b_.Bool(Into{slot_}, c == 't');
        }
        break;
      }
      case Token::kNone: break;
    }
    if (!ok) {
      Fault(t.what(), token_at_ + static_cast<size_t>(t.where() - t.begin()));
      return false;
    }
    Closed();
    return true;
  }

  Scratch& s_;
  ValueBuilder b_;
  const bool first_value_;
  State state_ = kStart;
  Value out_;
  Value* slot_ = nullptr;
  size_t base_ = 0;  // offset of the current piece
  size_t value_end_ = 0;
  detail::Utf8Checker utf8_;
  bool too_large_ = false;
  bool held_ = false;
  const char* what_ = nullptr;
  size_t where_ = 0;
  Token token_ = Token::kNone;
  bool escaped_ = false;  // the gathered string ends in the backslash of an escape
  size_t token_at_ = 0;
  std::string pending_;
};

}  // namespace

class StreamParser::State {
 public:
  explicit State(Mode mode) : reading(scratch, mode == Mode::kFirstValue), first_value(mode == Mode::kFirstValue) {}
  Scratch scratch;
  Reading reading;
  const bool first_value;
};

StreamParser::StreamParser(Mode mode) : state_(std::make_unique<State>(mode)) {}
StreamParser::~StreamParser() = default;

size_t StreamParser::Feed(std::string_view piece) {
  return state_->first_value ? state_->reading.FeedValue(piece) : state_->reading.FeedDocument(piece);
}

bool StreamParser::done() const { return state_->reading.Decided(); }

Result<Value> StreamParser::Finish() {
  return state_->first_value ? state_->reading.FinishValue() : state_->reading.FinishDocument();
}

}  // namespace lib::json
