// Streaming JSON writer: writes one answer token by token into a byte sink
// through a bounded buffer, placing commas and colons itself, so an answer of
// any length is written without holding its whole text.
// Not thread-safe: one writer per answer; the sink is used from that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace lib::json {

// Where a StreamWriter's bytes go. Write takes all of data or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view data) = 0;
};

class StreamWriter {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;

  // Writes into sink through a buffer of buffer_size bytes, handed on
  // before a token would overflow it (a raw text of that size or more goes
  // to the sink directly, a longer string in pieces). Strings and names are
  // escaped per mode.
  explicit StreamWriter(Sink& sink, Escape mode = Escape::kApi, size_t buffer_size = kBufferSize);
  // Appends straight to out, which is never flushed (for texts built in
  // memory, such as a record's own encoding); out must outlive the writer.
  explicit StreamWriter(std::string& out, Escape mode = Escape::kApi);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  // Bytes still buffered are dropped: call Flush at the end of the answer.
  ~StreamWriter() = default;

  // Tokens. Inside an object every value follows a Name; commas and colons
  // come by themselves. Top-level values follow one another with nothing in
  // between. Misuse (a value without a name in an object, unbalanced ends)
  // is a programming error and throws std::logic_error.
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Name(std::string_view name);
  void String(std::string_view s);
  // A number by its JSON text, written exactly as given.
  void Number(std::string_view text);
  void Bool(bool b);
  void Null();
  // A whole value; containers are walked token by token.
  void Write(const Value& v);
  // One complete JSON value given as text, written as it is.
  void Raw(std::string_view json);
  // Bytes written as they are, with no separator and no change of position:
  // for continuing a value begun with Raw (such as members spliced into a raw
  // object before its closing brace). The caller keeps the text valid.
  void Splice(std::string_view text);

  // Hands the buffered bytes to the sink; returns error().
  Error Flush();
  // The first sink failure. After one, every call writes nothing.
  Error error() const { return error_; }
  Escape mode() const { return mode_; }

 private:
  enum class Frame : uint8_t { kObject, kArray };

  void room(size_t n);
  void beforeValue();
  void afterToken();
  void flushBuffer();
  void appendLarge(std::string_view text);
  void appendQuoted(std::string_view s);
  void end(Frame kind);

  Sink* sink_;               // nullptr when writing straight into a string
  std::string own_;          // the buffer when writing to a sink
  std::string* out_;         // &own_, or the caller's string
  size_t limit_;             // flush once the buffer holds this many bytes
  Escape mode_;
  Error error_;
  std::vector<Frame> frames_;
  bool first_ = true;        // no value yet in the innermost container
  bool name_pending_ = false;  // a Name was written, its value not yet
};

}  // namespace lib::json
