/*
 * Translates index definitions between structs, JSON text and rows of the indexes table. Writing
 * builds a JSON object from the struct; reading parses the text, looks members up by name and
 * copies their values out, stopping at the first one of a wrong type. A catalog row goes through
 * the same reader, after which its columns replace what the JSON said. Nothing is shared between
 * calls, and failures come back as errors in the result.
 */
#include "ambry/catalog/catalog_definitions.h"

#include <strings.h>

#include <algorithm>

#include "lib/errors/error.h"
#include "lib/json/value.h"

namespace ambry {

namespace {

namespace json = lib::json;

json::Value stringArray(const std::vector<std::string>& values) {
  json::Array a;
  a.reserve(values.size());
  for (const std::string& v : values) a.emplace_back(v);
  return json::Value(std::move(a));
}

// The member whose name equals key without regard to ASCII case; an exact
// match wins.
const json::Value* member(const json::Value& object, std::string_view key) {
  // With both "name" and "Name" present, a lookup of "Name" takes the exact one wherever it
  // stands; without an exact match the first fitting member is taken. The returned pointer refers
  // into object, so object must outlive its use.
  if (const json::Value* exact = object.Find(key)) return exact;
  for (const auto& [name, value] : object.as_object()) {
    if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) return &value;
  }
  return nullptr;
}

lib::Error wrongType(std::string_view field, const json::Value& v) {
  return lib::errors::Errorf("json: cannot unmarshal %s into field IndexDefinition.%s", json::TypeName(v.type()),
                             field);
}

// A missing or null member is no error and leaves out as it was, so the caller's initial value
// acts as the default.
lib::Error readString(const json::Value& object, std::string_view key, std::string& out) {
  const json::Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key, *v);
  out = v->as_string();
  return {};
}

}  // namespace

// A one-dimensional text[] in PostgreSQL's output form: {a,"b c",NULL}.
lib::Result<std::vector<std::string>> ParseTextArray(std::string_view text) {
  auto bad = [&] { return lib::errors::Errorf("invalid text array %q", text); };
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return bad();
  std::vector<std::string> out;
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  // One element is read per round, then either the end or a comma must follow. For {a,"b c"} the
  // body has 7 characters: "a" ends at 1, the comma moves i to 2, and the quoted element ends with
  // i at 7, which returns both.
  size_t i = 0;
  while (true) {
    std::string element;
    if (i < body.size() && body[i] == '"') {
      ++i;
      while (i < body.size() && body[i] != '"') {
        // A backslash makes the next character literal, so \" adds a quote to the element and does
        // not close it.
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        element += body[i++];
      }
      // The body ran out before the closing quote.
      if (i >= body.size()) return bad();
      ++i;
    } else {
      size_t end = body.find(',', i);
      if (end == std::string_view::npos) end = body.size();
      element.assign(body.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(element));
    if (i == body.size()) return out;
    // Reached after a closing quote followed by something else, as in "a"b.
    if (body[i] != ',') return bad();
    ++i;
  }
}

lib::Result<IndexDefinition> indexFromCatalogRow(std::string name, const std::optional<std::string>& objectNames,
                                                 const std::optional<std::string>& metadata,
                                                 std::string_view collection) {
  lib::Result<IndexDefinition> d = UnmarshalIndexDefinition(metadata.value_or("null"));
  if (!d) return d.error();
  // The columns win over the JSON, so a name or collection that differs in the stored text has no
  // effect. Namespace and Fields have no column and come from the JSON.
  d->Name = std::move(name);
  d->Collection = std::string(collection);
  // Cleared first so that a NULL object_names gives an empty list even when the JSON names some
  // indexes.
  d->PhysicalIndexes.clear();
  if (objectNames) {
    lib::Result<std::vector<std::string>> names = ParseTextArray(*objectNames);
    if (!names) return names.error();
    d->PhysicalIndexes = std::move(*names);
  }
  return d;
}

bool IndexDefinition::Equals(const IndexDefinition& other) const {
  if (Name != other.Name || Collection != other.Collection || Namespace != other.Namespace) return false;
  if (Fields.size() != other.Fields.size()) return false;
  // Both parts are needed in the sort key. A field listed twice, once ASC and once DESC, would
  // otherwise keep its input order and make equal sets compare as different.
  auto key = [](const IndexFieldDefinition& f) { return std::tie(f.Field, f.Direction); };
  auto less = [&](const IndexFieldDefinition& a, const IndexFieldDefinition& b) { return key(a) < key(b); };
  std::vector<IndexFieldDefinition> mine = Fields;
  std::vector<IndexFieldDefinition> theirs = other.Fields;
  std::sort(mine.begin(), mine.end(), less);
  std::sort(theirs.begin(), theirs.end(), less);
  return mine == theirs;
}

std::string MarshalIndexDefinition(const IndexDefinition& defn) {
  json::Array fields;
  fields.reserve(defn.Fields.size());
  for (const IndexFieldDefinition& f : defn.Fields) {
    fields.emplace_back(json::Object{{"Field", json::Value(f.Field)}, {"Direction", json::Value(f.Direction)}});
  }
  json::Value v(json::Object{
      {"Name", json::Value(defn.Name)},
      {"Collection", json::Value(defn.Collection)},
      {"Namespace", json::Value(defn.Namespace)},
      {"PhysicalIndexes", stringArray(defn.PhysicalIndexes)},
      {"Fields", json::Value(std::move(fields))},
  });
  return json::Serialize(v, json::Escape::kRecord);
}

lib::Result<IndexDefinition> UnmarshalIndexDefinition(std::string_view text) {
  lib::Result<json::Value> parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  // v refers into parsed, which therefore has to stay alive until the end; the strings themselves
  // are copied into d.
  const json::Value& v = *parsed;
  if (!v.is_object()) {
    return lib::errors::Errorf("json: cannot unmarshal %s into IndexDefinition", json::TypeName(v.type()));
  }
  IndexDefinition d;
  if (lib::Error err = readString(v, "Name", d.Name)) return err;
  if (lib::Error err = readString(v, "Collection", d.Collection)) return err;
  if (lib::Error err = readString(v, "Namespace", d.Namespace)) return err;
  if (const json::Value* p = member(v, "PhysicalIndexes"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return wrongType("PhysicalIndexes", *p);
    for (const json::Value& e : p->as_array()) {
      if (!e.is_string()) return wrongType("PhysicalIndexes", e);
      d.PhysicalIndexes.push_back(e.as_string());
    }
  }
  if (const json::Value* fs = member(v, "Fields"); fs != nullptr && !fs->is_null()) {
    if (!fs->is_array()) return wrongType("Fields", *fs);
    for (const json::Value& e : fs->as_array()) {
      IndexFieldDefinition f;
      // A null entry counts as a field with empty name and direction, whereas a null among the
      // physical indexes is an error.
      if (!e.is_null()) {
        if (!e.is_object()) return wrongType("Fields", e);
        if (lib::Error err = readString(e, "Field", f.Field)) return err;
        if (lib::Error err = readString(e, "Direction", f.Direction)) return err;
      }
      d.Fields.push_back(std::move(f));
    }
  }
  return d;
}

}  // namespace ambry
