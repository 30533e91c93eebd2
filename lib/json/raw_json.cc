#include "lib/json/raw_json.h"

#include <cstdint>
#include <cstring>

#include "lib/json/detail/scanner.h"

namespace lib::json {
namespace {

using detail::HasByte;
using detail::Scanner;

// Bytes of a string's text that the compact form may change: "<", ">", "&"
// in record mode, and 0xE2, which starts U+2028 and U+2029.
template <Escape kMode>
bool MayChange(char c) {
  if (static_cast<unsigned char>(c) == 0xE2) return true;
  if constexpr (kMode == Escape::kRecord) return c == '<' || c == '>' || c == '&';
  return false;
}

template <Escape kMode>
uint64_t WordMayChange(uint64_t x) {
  uint64_t r = HasByte(x, 0xE2);
  if constexpr (kMode == Escape::kRecord) r |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return r;
}

// Appends a checked string's text (between its quotes) quoted, its escapes
// kept and the writer's extra escapes applied.
template <Escape kMode>
void AppendChecked(std::string& out, std::string_view body) {
  const char* p = body.data();
  const char* const end = p + body.size();
  const char* run = p;  // start of the bytes not yet copied
  out.push_back('"');
  while (true) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (WordMayChange<kMode>(word) != 0) break;
      p += 8;
    }
    while (p != end && !MayChange<kMode>(*p)) ++p;
    if (p == end) break;
    const char* with;
    size_t len = 1;
    switch (*p) {
      case '<': with = "\\u003c"; break;
      case '>': with = "\\u003e"; break;
      case '&': with = "\\u0026"; break;
      default:
        // 0xE2: the text is valid UTF-8, so two more bytes follow.
        if (static_cast<unsigned char>(p[1]) != 0x80 || (static_cast<unsigned char>(p[2]) & 0xFE) != 0xA8) {
          p += 3;
          continue;
        }
        with = (p[2] & 1) != 0 ? "\\u2029" : "\\u2028";
        len = 3;
    }
    out.append(run, p);
    out.append(with, 6);
    p += len;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
}

// Compacting: every token is written as it is read.
struct Compacted {
  static constexpr bool kDecode = false;
};

// An open container: a comma goes before all but its first entry.
struct Entries {
  bool first = true;
};

template <Escape kMode>
class CompactBuilder {
 public:
  explicit CompactBuilder(std::string& out) : out_(out) {}

  void String(Compacted, std::string_view body) { AppendChecked<kMode>(out_, body); }
  void Number(Compacted, std::string_view text) { out_.append(text); }
  void Bool(Compacted, bool b) { out_.append(b ? "true" : "false"); }
  void Null(Compacted) { out_.append("null", 4); }

  void EmptyArray(Compacted) { out_.append("[]", 2); }
  Entries BeginArray(Compacted, int) {
    out_.push_back('[');
    return {};
  }
  Compacted Element(Entries& list, const char*) {
    Next(list);
    return {};
  }
  void ElementEnd(Entries&, const char*) {}
  void EndArray(Entries&, Compacted) { out_.push_back(']'); }

  void EmptyObject(Compacted) { out_.append("{}", 2); }
  Entries BeginObject(Compacted, int) {
    out_.push_back('{');
    return {};
  }
  int Name(Entries& members, std::string_view body) {
    Next(members);
    AppendChecked<kMode>(out_, body);
    out_.push_back(':');
    return 0;
  }
  Compacted Member(Entries&, int, const char*) { return {}; }
  void MemberEnd(Entries&, const char*) {}
  void EndObject(Entries&, Compacted) { out_.push_back('}'); }

 private:
  void Next(Entries& list) {
    if (!list.first) out_.push_back(',');
    list.first = false;
  }

  std::string& out_;
};

template <Escape kMode>
Error CompactIn(std::string& out, std::string_view text) {
  std::string unused;  // strings are never unescaped
  Scanner<CompactBuilder<kMode>> scanner(text, unused, out);
  if (!scanner.Document(Compacted{})) return scanner.error();
  return Error();
}

// Splitting: the top object's members or array's elements are collected as
// slices; what is inside them is only checked.
struct Checked {
  static constexpr bool kDecode = false;
};
struct TopObject {
  static constexpr bool kDecode = true;  // member names are unescaped
};
struct TopArray {
  static constexpr bool kDecode = false;
};

struct Nothing {};

// The top container: where its current entry's text begins.
struct Collecting {
  const char* start = nullptr;
};

class SplitBuilder {
 public:
  SplitBuilder(std::vector<RawMember>* members, std::vector<std::string_view>* elements)
      : members_(members), elements_(elements) {}

  template <class S>
  void String(S, std::string_view) {}
  template <class S>
  void Number(S, std::string_view) {}
  template <class S>
  void Bool(S, bool) {}
  template <class S>
  void Null(S) {}
  template <class S>
  void EmptyArray(S) {}
  template <class S>
  void EmptyObject(S) {}

  template <class S>
  Nothing BeginArray(S, int) {
    return {};
  }
  Checked Element(Nothing&, const char*) { return {}; }
  void ElementEnd(Nothing&, const char*) {}
  template <class S>
  void EndArray(Nothing&, S) {}

  template <class S>
  Nothing BeginObject(S, int) {
    return {};
  }
  int Name(Nothing&, std::string_view) { return 0; }
  Checked Member(Nothing&, int, const char*) { return {}; }
  void MemberEnd(Nothing&, const char*) {}
  template <class S>
  void EndObject(Nothing&, S) {}

  Collecting BeginArray(TopArray, int) { return {}; }
  Checked Element(Collecting& list, const char* at) {
    list.start = at;
    return {};
  }
  void ElementEnd(Collecting& list, const char* end) {
    elements_->emplace_back(list.start, static_cast<size_t>(end - list.start));
  }
  void EndArray(Collecting&, TopArray) {}

  Collecting BeginObject(TopObject, int) { return {}; }
  int Name(Collecting&, std::string_view name) {
    members_->push_back(RawMember{std::string(name), {}});
    return 0;
  }
  Checked Member(Collecting& members, int, const char* at) {
    members.start = at;
    return {};
  }
  void MemberEnd(Collecting& members, const char* end) {
    members_->back().value = std::string_view(members.start, static_cast<size_t>(end - members.start));
  }
  void EndObject(Collecting&, TopObject) {}

 private:
  std::vector<RawMember>* members_;
  std::vector<std::string_view>* elements_;
};

// The whole text is one container opening with open (else not_it), split
// into the builder's list.
template <class Top>
Error Split(std::string_view text, std::vector<RawMember>* members, std::vector<std::string_view>* elements,
            char open, const char* not_it) {
  std::string scratch;  // names with escapes
  Scanner<SplitBuilder> scanner(text, scratch, members, elements);
  if (!scanner.Start()) return scanner.error();
  if (scanner.Peek() != open) {
    scanner.Fail(not_it);
    return scanner.error();
  }
  if (!scanner.ReadValue(1, Top{}) || !scanner.Finish()) return scanner.error();
  return Error();
}

}  // namespace

Error Compact(std::string& out, std::string_view text, Escape mode) {
  return mode == Escape::kRecord ? CompactIn<Escape::kRecord>(out, text) : CompactIn<Escape::kApi>(out, text);
}

Error SplitObject(std::string_view text, std::vector<RawMember>& members) {
  members.clear();
  return Split<TopObject>(text, &members, nullptr, '{', "not an object");
}

Error SplitArray(std::string_view text, std::vector<std::string_view>& elements) {
  elements.clear();
  return Split<TopArray>(text, nullptr, &elements, '[', "not an array");
}

}  // namespace lib::json
