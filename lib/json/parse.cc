#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "lib/errors/error.h"
#include "lib/format/utf8.h"
#include "lib/json/value.h"

namespace lib::json {
namespace {

namespace od = simdjson::ondemand;

// Inputs up to this size reuse the thread's parser and buffer; larger ones
// get their own, so one big document does not pin its memory on the thread.
constexpr size_t kReusedCapacity = 4 << 20;

// Children kept past this many are released after use rather than cached.
constexpr size_t kCachedChildren = 4096;

// A simdjson parser, the padded copy of the input it reads, and per-depth
// lists where a container's children are gathered before they move into a
// vector of the exact size.
struct Scratch {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  std::vector<Array> arrays = std::vector<Array>(kMaxDepth + 1);
  std::vector<Object> objects = std::vector<Object>(kMaxDepth + 1);

  simdjson::padded_string_view Load(std::string_view text) {
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (cap < need) {
      buf.reset(new char[need]);
      cap = need;
    }
    if (!text.empty()) std::memcpy(buf.get(), text.data(), text.size());
    std::memset(buf.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buf.get(), text.size(), cap);
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

std::string_view Describe(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY: return "empty input";
    case simdjson::UTF8_ERROR: return "invalid UTF-8";
    case simdjson::UNCLOSED_STRING: return "unclosed string";
    case simdjson::UNESCAPED_CHARS: return "unescaped control character in string";
    case simdjson::STRING_ERROR: return "invalid string escape";
    case simdjson::DEPTH_ERROR: return "nesting too deep";
    case simdjson::TAPE_ERROR: return "malformed structure (a missing or extra comma, colon, name, bracket or brace)";
    case simdjson::CAPACITY: return "document too large";
    default: return simdjson::error_message(code);
  }
}

// Folds repeated names of an object into the first member of that name,
// which takes the last value. Sorting member indexes by name keeps the cost
// O(n log n) whatever the names are; a hash of names chosen by the sender
// could be made to collide.
void FoldRepeatedNames(Object& members) {
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  std::vector<bool> drop;
  for (size_t g = 0; g < order.size();) {
    size_t e = g + 1;
    while (e < order.size() && members[order[e]].first == members[order[g]].first) ++e;
    if (e - g > 1) {
      if (drop.empty()) drop.assign(members.size(), false);
      members[order[g]].second = std::move(members[order[e - 1]].second);
      for (size_t i = g + 1; i < e; ++i) drop[order[i]] = true;
    }
    g = e;
  }
  if (drop.empty()) return;
  size_t out = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

// Objects up to this many members find repeated names by a linear search.
constexpr size_t kLinearMembers = 16;

class Reader {
 public:
  Reader(od::document& doc, Scratch& scratch, const char* base, size_t size)
      : doc_(doc), scratch_(scratch), base_(base), size_(size) {}

  Result<Value> Document() {
    od::json_type type;
    if (auto err = doc_.type().get(type)) return Fail(err);
    Value out;
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value root;
      if (auto err = doc_.get_value().get(root)) return Fail(err);
      if (Error err = Read(root, 1, out)) return err;
      const char* where;
      if (doc_.current_location().get(where) == simdjson::SUCCESS) return Fail("trailing content", where);
      return out;
    }
    // A scalar document: its token, with the white space after it, must run
    // to the end of the input.
    std::string_view token;
    if (auto err = doc_.raw_json_token().get(token)) return Fail(err);
    if (token.data() + token.size() != base_ + size_) {
      return Fail("trailing content", token.data() + token.size());
    }
    if (type == od::json_type::string) {
      std::string_view s;
      if (auto err = doc_.get_string().get(s)) return Fail(err);
      if (Error err = CheckUnescaped(s, token)) return err;
      return Value(s);
    }
    if (Error err = Scalar(type, token, out)) return err;
    return out;
  }

 private:
  Error Read(od::value& v, int depth, Value& out) {
    od::json_type type;
    if (auto err = v.type().get(type)) return Fail(err);
    switch (type) {
      case od::json_type::array: return ReadArray(v, depth, out);
      case od::json_type::object: return ReadObject(v, depth, out);
      case od::json_type::string: {
        std::string_view token = v.raw_json_token();
        std::string_view s;
        if (auto err = v.get_string().get(s)) return Fail(err);
        if (Error err = CheckUnescaped(s, token)) return err;
        out = Value(s);
        return Error();
      }
      default: {
        return Scalar(type, v.raw_json_token(), out);
      }
    }
  }

  Error ReadArray(od::value& v, int depth, Value& out) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels", Location(v));
    od::array arr;
    if (auto err = v.get_array().get(arr)) return Fail(err);
    Array& elements = scratch_.arrays[depth];
    elements.clear();
    for (auto item : arr) {
      od::value e;
      if (auto err = std::move(item).get(e)) return Fail(err);
      if (Error err = Read(e, depth + 1, elements.emplace_back())) return err;
    }
    out = Value(Array(std::make_move_iterator(elements.begin()), std::make_move_iterator(elements.end())));
    Release(elements);
    return Error();
  }

  Error ReadObject(od::value& v, int depth, Value& out) {
    if (depth > kMaxDepth) return Fail("nesting deeper than 512 levels", Location(v));
    od::object obj;
    if (auto err = v.get_object().get(obj)) return Fail(err);
    Object& members = scratch_.objects[depth];
    members.clear();
    for (auto item : obj) {
      od::field field;
      if (auto err = std::move(item).get(field)) return Fail(err);
      const char* raw = field.key().raw();
      std::string_view name;
      if (auto err = field.unescaped_key().get(name)) return Fail(err);
      // A name with escapes has its first backslash within its first
      // name.size() raw bytes.
      if (std::memchr(raw, '\\', name.size()) != nullptr && !simdjson::validate_utf8(name.data(), name.size())) {
        return Fail("invalid UTF-8 in escaped text", raw - 1);
      }
      // Larger objects gather repeated names and fold them at the end.
      size_t at = members.size();
      if (members.size() < kLinearMembers) {
        for (size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == name) {
            at = i;
            break;
          }
        }
      }
      Value value;
      if (Error err = Read(field.value(), depth + 1, value)) return err;
      if (at == members.size()) {
        members.emplace_back(std::string(name), std::move(value));
      } else {
        members[at].second = std::move(value);  // a repeated name: the last value wins
      }
    }
    if (members.size() > kLinearMembers) FoldRepeatedNames(members);
    out = Value(Object(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end())));
    Release(members);
    return Error();
  }

  // A number, true, false or null from its token.
  Error Scalar(od::json_type type, std::string_view token, Value& out) {
    std::string_view text = TrimRight(token);
    switch (type) {
      case od::json_type::number:
        if (!IsNumberText(text)) return Fail("invalid number", text.data());
        out = Value::FromNumberText(std::string(text));
        return Error();
      case od::json_type::boolean:
        if (text == "true") {
          out = Value(true);
        } else if (text == "false") {
          out = Value(false);
        } else {
          return Fail("invalid literal", text.data());
        }
        return Error();
      case od::json_type::null:
        if (text != "null") return Fail("invalid literal", text.data());
        out = Value();
        return Error();
      default:
        return Fail("unexpected character", text.data());
    }
  }

  // Escapes can spell text that is not UTF-8 (lone surrogates); the input
  // itself was checked already, so only strings with escapes are checked.
  // Every escape is longer than what it stands for.
  Error CheckUnescaped(std::string_view s, std::string_view token) {
    const size_t raw = TrimRight(token).size() - 2;  // without the quotes
    if (s.size() != raw && !simdjson::validate_utf8(s.data(), s.size())) {
      return Fail("invalid UTF-8 in escaped text", token.data());
    }
    return Error();
  }

  static const char* Location(od::value& v) { return v.raw_json_token().data(); }

  template <class List>
  static void Release(List& list) {
    if (list.capacity() > kCachedChildren) {
      List().swap(list);
    } else {
      list.clear();
    }
  }

  Error Fail(simdjson::error_code code) {
    const char* where = nullptr;
    if (code == simdjson::UTF8_ERROR) {
      where = base_ + lib::format::FirstInvalidUtf8(std::string_view(base_, size_));
    } else if (code != simdjson::EMPTY) {
      if (doc_.current_location().get(where) != simdjson::SUCCESS) where = nullptr;
    }
    return Fail(Describe(code), where);
  }

  Error Fail(std::string_view what, const char* where) {
    std::string message = "invalid JSON: ";
    message += what;
    if (where != nullptr && where >= base_ && where <= base_ + size_) {
      message += " at offset ";
      message += std::to_string(where - base_);
    }
    return errors::New(std::move(message));
  }

  od::document& doc_;
  Scratch& scratch_;
  const char* base_;
  size_t size_;
};

Result<Value> ParseWith(Scratch& scratch, std::string_view text) {
  simdjson::padded_string_view padded = scratch.Load(text);
  od::document doc;
  if (auto err = scratch.parser.iterate(padded).get(doc)) {
    std::string message = "invalid JSON: " + std::string(Describe(err));
    if (err == simdjson::UTF8_ERROR) message += " at offset " + std::to_string(lib::format::FirstInvalidUtf8(text));
    return errors::New(std::move(message));
  }
  Result<Value> out = Reader(doc, scratch, padded.data(), padded.size()).Document();
  if (!out.ok()) {
    // Drop what the failed parse gathered, so no document text stays behind.
    for (Array& a : scratch.arrays) a.clear();
    for (Object& o : scratch.objects) o.clear();
  }
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (TrimRight(text).empty()) return errors::New("invalid JSON: empty input");
  if (text.size() > kReusedCapacity) {
    Scratch own;
    return ParseWith(own, text);
  }
  thread_local Scratch scratch;
  return ParseWith(scratch, text);
}

}  // namespace lib::json
