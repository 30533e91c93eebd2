#include "ambry/record.h"

#include <cstddef>
#include <map>
#include <string_view>
#include <utility>

#include "lib/json/raw_json.h"

namespace ambry {
namespace {

namespace json = lib::json;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A name the fast form can write without escaping and that is no path.
bool IsPlainName(std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\' || c == '&' || c == '<' || c == '>' || c == '.') return false;
  }
  return true;
}

std::string_view RawOrNull(std::string_view raw) { return raw.empty() ? std::string_view("null") : raw; }

// The nested object of the standard form. A node holds either a whole raw
// value or members.
struct Node {
  std::map<std::string_view, Node, std::less<>> members;
  bool has_raw = false;
  std::string_view raw;
};

void SetRaw(Node& node, std::string_view raw) {
  node.has_raw = true;
  node.raw = raw;
  node.members.clear();
}

// Places the value at the dotted path name. A whole value of a prefix of the
// path wins over the path, whichever came first.
void Place(Node& root, std::string_view name, std::string_view raw) {
  Node* node = &root;
  while (true) {
    const size_t dot = name.find('.');
    Node& child = node->members[name.substr(0, dot)];
    if (dot == std::string_view::npos) {
      SetRaw(child, raw);
      return;
    }
    if (child.has_raw) return;
    node = &child;
    name.remove_prefix(dot + 1);
  }
}

lib::Error Encode(std::string& out, const Node& node) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, child] : node.members) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendQuoted(out, name, json::Escape::kRecord);
    out.push_back(':');
    if (!child.has_raw) {
      if (lib::Error err = Encode(out, child)) return err;
    } else if (lib::Error err = json::Compact(out, RawOrNull(child.raw), json::Escape::kRecord)) {
      return lib::errors::Errorf("record member %q: %w", name, err);
    }
  }
  out.push_back('}');
  return lib::Error();
}

}  // namespace

Record newRecord(size_t columns) {
  Record r;
  r.Keys.reserve(columns);
  r.Values.reserve(columns);
  return r;
}

void Record::Add(std::string name, std::string value) {
  size_ += name.size() + value.size();
  Keys.push_back(std::move(name));
  Values.push_back(std::move(value));
}

void Record::SetRawDoc(std::string doc) {
  size_ = size_ - RawDoc.size() + doc.size();
  RawDoc = std::move(doc);
}

void Record::RemoveFields(const std::unordered_set<std::string>& names) {
  if (names.empty()) return;
  // Pairs go by position, so an unequal record (which WriteJSON refuses)
  // stays aligned as it was.
  auto dropped = [&](size_t i) { return i < Keys.size() && names.count(Keys[i]) != 0; };
  auto compact = [&](std::vector<std::string>& list) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (dropped(i)) continue;
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    return kept;
  };
  const size_t values = compact(Values);
  Keys.resize(compact(Keys));
  Values.resize(values);
  size_ = RawDoc.size();
  for (const std::string& k : Keys) size_ += k.size();
  for (const std::string& v : Values) size_ += v.size();
}

bool Record::useCustomSerialization() const {
  for (const std::string& name : Keys) {
    if (!IsPlainName(name)) return false;
  }
  return true;
}

void Record::writeFast(json::StreamWriter& w) const {
  // The document without its closing brace; members follow a comma unless
  // the document is an empty object.
  const std::string_view doc = TrimRight(RawDoc);
  bool has_members = false;
  if (doc.size() < 2) {
    w.Raw("{");
  } else {
    const std::string_view open = doc.substr(0, doc.size() - 1);
    w.Raw(open);
    const std::string_view head = TrimRight(open);
    has_members = !head.empty() && head.back() != '{';
  }
  for (size_t i = 0; i < Keys.size(); ++i) {
    w.Splice(has_members ? ",\"" : "\"");
    has_members = true;
    w.Splice(Keys[i]);
    w.Splice("\":");
    w.Splice(RawOrNull(Values[i]));
  }
  w.Splice("}");
}

lib::Error Record::standardSerialize(std::string& out) const {
  // A document is not expected here; when there is one, its members come
  // first so that none of it is lost, and the carried members override them.
  std::vector<json::RawMember> doc_members;
  if (!TrimRight(RawDoc).empty()) {
    if (lib::Error err = json::SplitObject(RawDoc, doc_members)) {
      return lib::errors::Errorf("record document: %w", err);
    }
  }
  Node root;
  for (const json::RawMember& m : doc_members) SetRaw(root.members[m.name], m.value);
  for (size_t i = 0; i < Keys.size(); ++i) Place(root, Keys[i], Values[i]);
  return Encode(out, root);
}

lib::Error Record::WriteJSON(json::StreamWriter& w) const {
  if (Keys.size() != Values.size()) {
    return lib::errors::Errorf("unable to marshal records with different number of keys<%d> and values<%d>",
                               Keys.size(), Values.size());
  }
  if (useCustomSerialization()) {
    writeFast(w);
    return w.error();
  }
  std::string text;
  if (lib::Error err = standardSerialize(text)) return err;
  w.Raw(text);
  return w.error();
}

lib::Result<std::string> Record::MarshalJSON() const {
  std::string out;
  out.reserve(Keys.size() * JSON_PADDING_LENGTH + size_);
  json::StreamWriter w(out, json::Escape::kRecord);
  if (lib::Error err = WriteJSON(w)) return err;
  return out;
}

lib::Error WriteRecordsJSON(json::StreamWriter& w, std::span<const Record> records) {
  w.BeginArray();
  for (const Record& r : records) {
    if (lib::Error err = r.WriteJSON(w)) return err;
  }
  w.EndArray();
  return w.error();
}

}  // namespace ambry
