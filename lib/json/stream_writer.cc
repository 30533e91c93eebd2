/*
 * Turns token calls into JSON text that either gathers in a bounded buffer for a sink or goes
 * straight into a caller's string. A value token typically makes room, lets beforeValue place the
 * comma or use up the pending name, appends its text and then checks the limit. The open frames
 * and two flags, first_ and name_pending_, hold the position this depends on. The first sink
 * failure is kept in error_; later token calls return early and buffered bytes are dropped.
 */
#include "lib/json/stream_writer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace lib::json {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to cut s between [start, k]: at k, or before the UTF-8 sequence that
// k falls into, so no valid sequence is cut in two.
size_t SplitPoint(std::string_view s, size_t start, size_t k) {
  if (!IsContinuation(s[k])) return k;
  // Looks back at most three bytes, as a UTF-8 sequence has at most four. With 'a' 'b' E2 82 AC
  // and k = 4 it finds E2 at 2 and cuts there. Stopping above start keeps the piece non-empty, so
  // the caller's loop advances.
  for (size_t j = k - 1; j > start && j + 3 >= k; --j) {
    if (!IsContinuation(s[j])) return j;
  }
  return k;  // no sequence can reach k: the bytes are invalid anyway
}

}  // namespace

StreamWriter::StreamWriter(Sink& sink, Escape mode, size_t buffer_size)
    : sink_(&sink), out_(&own_), limit_(std::max<size_t>(buffer_size, 16)), mode_(mode) {
  own_.reserve(limit_);
}

// With no sink and the largest possible limit, the flush conditions stay false and the shared code
// just appends.
StreamWriter::StreamWriter(std::string& out, Escape mode)
    : sink_(nullptr), out_(&out), limit_(std::numeric_limits<size_t>::max()), mode_(mode) {}

void StreamWriter::beforeValue() {
  if (frames_.empty()) return;
  if (frames_.back() == Frame::kObject) {
    if (!name_pending_) throw std::logic_error("json stream: value in an object without a name");
    name_pending_ = false;
    return;
  }
  // The flag must still belong to the enclosing array here, so the Begin methods set it for the
  // new container only after this call.
  if (!first_) out_->push_back(',');
  first_ = false;
}

void StreamWriter::room(size_t n) {
  if (sink_ != nullptr && out_->size() + n > limit_) flushBuffer();
}

void StreamWriter::afterToken() {
  if (out_->size() >= limit_) flushBuffer();
}

void StreamWriter::flushBuffer() {
  if (sink_ == nullptr || own_.empty()) return;
  // The call whose own flush failed may still append its token; those bytes are dropped here.
  if (error_) {
    own_.clear();  // the sink takes nothing after its failure
    return;
  }
  Error err = sink_->Write(own_);
  own_.clear();
  if (err && !error_) error_ = std::move(err);
  // A very long token may have grown the buffer; do not keep that memory.
  if (own_.capacity() > 4 * limit_) {
    std::string().swap(own_);
    own_.reserve(limit_);
  }
}

void StreamWriter::appendLarge(std::string_view text) {
  if (sink_ != nullptr && text.size() >= limit_) {
    // Too long to be worth copying: hand it on after what is buffered.
    flushBuffer();
    if (error_) return;
    if (Error err = sink_->Write(text)) error_ = std::move(err);
    return;
  }
  room(text.size());
  if (error_) return;
  out_->append(text);
  afterToken();
}

void StreamWriter::appendQuoted(std::string_view s) {
  if (sink_ == nullptr || s.size() <= limit_) {
    AppendQuoted(*out_, s, mode_);
    return;
  }
  // Escape a long string in pieces, each flushed before the next, and keep
  // only the outer quotes.
  const size_t piece = std::max<size_t>(limit_ / 4, 1);
  size_t i = 0;
  while (i < s.size()) {
    size_t end = i + piece;
    end = end >= s.size() ? s.size() : SplitPoint(s, i, end);
    const size_t at = out_->size();
    // Each call adds its own quotes, so all but the first piece lose the opening one and all but
    // the last lose the closing one. With limit 16 a piece is 4 bytes: a long abcdefgh... goes out
    // as an opening quote with abcd, then efgh, and so on.
    AppendQuoted(*out_, s.substr(i, end - i), mode_);
    if (i > 0) out_->erase(at, 1);
    if (end < s.size()) out_->pop_back();
    i = end;
    if (end < s.size()) {
      flushBuffer();
      if (error_) return;
    }
  }
}

void StreamWriter::BeginObject() {
  if (error_) return;
  room(2);
  beforeValue();
  out_->push_back('{');
  frames_.push_back(Frame::kObject);
  first_ = true;
}

void StreamWriter::BeginArray() {
  if (error_) return;
  room(2);
  beforeValue();
  out_->push_back('[');
  frames_.push_back(Frame::kArray);
  first_ = true;
}

void StreamWriter::end(Frame kind) {
  if (frames_.empty() || frames_.back() != kind || name_pending_) {
    throw std::logic_error(kind == Frame::kObject ? "json stream: unmatched end of object"
                                                  : "json stream: unmatched end of array");
  }
  out_->push_back(kind == Frame::kObject ? '}' : ']');
  frames_.pop_back();
  // The closed container is itself a value of its parent, so a following sibling needs a comma.
  first_ = false;
  afterToken();
}

void StreamWriter::EndObject() {
  if (error_) return;
  end(Frame::kObject);
}

void StreamWriter::EndArray() {
  if (error_) return;
  end(Frame::kArray);
}

void StreamWriter::Name(std::string_view name) {
  // The error check comes before the misuse check, so after a sink failure wrong calls no longer
  // throw.
  if (error_) return;
  if (frames_.empty() || frames_.back() != Frame::kObject || name_pending_) {
    throw std::logic_error("json stream: member name outside an object or without a value");
  }
  room(name.size() + 4);
  if (!first_) out_->push_back(',');
  first_ = false;
  appendQuoted(name);
  if (error_) return;
  out_->push_back(':');
  name_pending_ = true;
}

void StreamWriter::String(std::string_view s) {
  if (error_) return;
  room(s.size() + 3);
  beforeValue();
  appendQuoted(s);
  if (error_) return;
  afterToken();
}

void StreamWriter::Number(std::string_view text) {
  if (error_) return;
  room(text.size() + 1);
  beforeValue();
  out_->append(text);
  afterToken();
}

void StreamWriter::Bool(bool b) {
  if (error_) return;
  room(6);
  beforeValue();
  out_->append(b ? "true" : "false");
  afterToken();
}

void StreamWriter::Null() {
  if (error_) return;
  room(5);
  beforeValue();
  out_->append("null");
  afterToken();
}

void StreamWriter::Write(const Value& v) {
  if (error_) return;
  switch (v.type()) {
    case Type::kNull: Null(); break;
    case Type::kBool: Bool(v.as_bool()); break;
    case Type::kNumber: Number(v.number_text()); break;
    case Type::kString: String(v.as_string()); break;
    case Type::kArray:
      BeginArray();
      for (const Value& e : v.as_array()) Write(e);
      EndArray();
      break;
    case Type::kObject:
      BeginObject();
      for (const auto& [name, e] : v.as_object()) {
        Name(name);
        Write(e);
      }
      EndObject();
      break;
  }
}

void StreamWriter::Raw(std::string_view json) {
  if (error_) return;
  // Counts the comma too, so a short text and its comma stay in one buffer. A longer text skips
  // this, because appendLarge flushes the comma before handing the text on.
  if (json.size() < limit_) room(json.size() + 1);
  if (error_) return;
  beforeValue();
  appendLarge(json);
}

void StreamWriter::Splice(std::string_view text) {
  if (error_) return;
  appendLarge(text);
}

Error StreamWriter::Flush() {
  flushBuffer();
  return error_;
}

}  // namespace lib::json
