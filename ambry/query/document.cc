/*
 * Turns a parsed JSON document into what gets stored: an owner, a key and sorted JSON text.
 * normalizeDocument comes first and edits the document in place, taking owner and key out before
 * the remaining members are validated; marshalDocument then serialises what is left and applies
 * the size limit. That limit rests on two measures computed by the helpers: how much numbers with
 * an exponent grow once stored, and how long the same document is as BSON.
 */
#include "ambry/query/document.h"

#include <bson/bson.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ambry/errors/ambry_error.h"
#include "ambry/query/sql_text.h"

namespace ambry {

namespace json = lib::json;
using ambry::errors::New;

namespace {

// The length is given because the text itself holds a NUL near its end; without it the view would
// stop there and lose the final period.
constexpr std::string_view kNullCharacterMessage = std::string_view("Record cannot contain null character \0.", 39);

lib::Error nullCharacterError() { return New("UnprocessableEntity", "%s", kNullCharacterMessage); }

// Owner and key texts become SQL arguments; libpq would cut them at a NUL.
lib::Error checkNoNul(std::string_view code, std::string_view member, std::string_view text) {
  if (!HasNul(text)) return {};
  return New(errors::ErrorCode(code), "'%s' cannot contain a null character", member);
}

bool matchesOwnerPattern(std::string_view owner) {
  // Compiled once, on the first call, and shared by later ones. PartialMatch is enough because the
  // pattern carries its own ^ and $ anchors. An empty owner matches too.
  static const RE2 pattern(re2::StringPiece(kOwnerPattern.data(), kOwnerPattern.size()));
  return RE2::PartialMatch(re2::StringPiece(owner.data(), owner.size()), pattern);
}

bool appendBson(bson_t* doc, std::string_view key, const json::Value& v);

bool appendBsonObject(bson_t* doc, const json::Object& members) {
  for (const auto& [name, value] : members) {
    if (!appendBson(doc, name, value)) return false;
  }
  return true;
}

bool appendBson(bson_t* doc, std::string_view key, const json::Value& v) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  switch (v.type()) {
    case json::Type::kNull:
      return bson_append_null(doc, k, kl);
    case json::Type::kBool:
      return bson_append_bool(doc, k, kl, v.as_bool());
    case json::Type::kNumber:
      // An integer that fits 64 bits is stored as int64, other numbers as double. Both take eight
      // bytes in BSON, so falling back to 0 for a number without a double value leaves the
      // measured length unchanged.
      if (auto i = v.AsInt64()) return bson_append_int64(doc, k, kl, *i);
      return bson_append_double(doc, k, kl, v.AsDouble().value_or(0));
    case json::Type::kString:
      return bson_append_utf8(doc, k, kl, v.as_string().data(), static_cast<int>(v.as_string().size()));
    case json::Type::kArray: {
      bson_t child;
      if (!bson_append_array_begin(doc, k, kl, &child)) return false;
      bool ok = true;
      // BSON arrays are documents keyed "0", "1", "2" and so on. Sixteen bytes hold the ten digits
      // of the largest uint32_t and a NUL; idx may point into buf or at a constant of the library,
      // so both are needed.
      char buf[16];
      const char* idx = nullptr;
      uint32_t i = 0;
      for (const auto& e : v.as_array()) {
        size_t len = bson_uint32_to_string(i++, &idx, buf, sizeof buf);
        if (!(ok = appendBson(&child, std::string_view(idx, len), e))) break;
      }
      // The child is closed even after an element failed, and only then is the failure reported.
      return bson_append_array_end(doc, &child) && ok;
    }
    case json::Type::kObject: {
      bson_t child;
      if (!bson_append_document_begin(doc, k, kl, &child)) return false;
      bool ok = appendBsonObject(&child, v.as_object());
      return bson_append_document_end(doc, &child) && ok;
    }
  }
  return false;
}

// The BSON length of a document, or 0 when it cannot be encoded.
size_t bsonSize(const json::Value& item) {
  if (!item.is_object()) return 0;
  bson_t* doc = bson_new();
  const bool ok = appendBsonObject(doc, item.as_object());
  // 0 can stand for failure because even an empty BSON document takes five bytes. The length must
  // be read before the document is destroyed.
  const size_t len = ok ? doc->len : 0;
  bson_destroy(doc);
  return len;
}

// How much longer a JSON number prints once stored: the database keeps it as
// an exact decimal and writes it back without an exponent, so "1e130000"
// comes back as 130,001 digits. Negative when it prints shorter.
int64_t storedNumberGrowth(std::string_view text) {
  constexpr int64_t kExponentCap = int64_t{1} << 40;  // beyond any size limit, without overflow
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const size_t intStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const int64_t intDigits = static_cast<int64_t>(i - intStart);
  int64_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    const size_t fracStart = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    fracDigits = static_cast<int64_t>(i - fracStart);
  }
  if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return 0;  // printed as written
  ++i;
  bool negativeExponent = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
  int64_t exponent = 0;
  // The cap applies at every digit, so the product stays below 2^44 and cannot overflow however
  // many digits the exponent has.
  for (; i < text.size(); ++i) exponent = std::min(kExponentCap, exponent * 10 + (text[i] - '0'));
  if (negativeExponent) exponent = -exponent;
  // Leading zeros of the digits are not printed, save one before the point.
  int64_t leadingZeros = 0;
  for (size_t j = intStart; j < text.size() && leadingZeros < intDigits + fracDigits; ++j) {
    if (text[j] == '.') continue;
    if (text[j] != '0') break;
    ++leadingZeros;
  }
  // The number of digits before the decimal point once the exponent is applied. "0.001e1" has one
  // integer digit, three fraction digits and three leading zeros: point is 2, not above 3, so a
  // single 0 is printed before the point, and scale is 2. The result "0.01" takes four characters
  // against seven, a growth of -3.
  const int64_t point = intDigits + exponent;
  const int64_t printedInt = point > leadingZeros ? point - leadingZeros : 1;
  const int64_t scale = std::max<int64_t>(0, fracDigits - exponent);
  const int64_t printed = (negative ? 1 : 0) + printedInt + (scale > 0 ? 1 + scale : 0);
  return printed - static_cast<int64_t>(text.size());
}

// AppendSortedJson, adding up the growth of its numbers when growth is set.
void appendSortedJson(std::string& out, const json::Value& v, int64_t* growth) {
  if (v.is_object()) {
    const json::Object& members = v.as_object();
    std::vector<const json::Member*> sorted;
    sorted.reserve(members.size());
    for (const auto& m : members) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    out.push_back('{');
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendQuoted(out, sorted[i]->first, json::Escape::kRecord);
      out.push_back(':');
      appendSortedJson(out, sorted[i]->second, growth);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      appendSortedJson(out, e, growth);
    }
    out.push_back(']');
  } else {
    if (growth != nullptr && v.is_number()) *growth += storedNumberGrowth(v.number_text());
    json::Write(out, v, json::Escape::kRecord);
  }
}

}  // namespace

std::string DiagnosticText(const json::Value& v) {
  std::string out(json::TypeName(v.type()));
  if (v.is_null()) return out;
  out.push_back('(');
  json::Write(out, v, json::Escape::kApi);
  out.push_back(')');
  return out;
}

lib::Result<DocumentIdentity> normalizeDocument(std::string_view defaultUser, json::Value& item, bool createKey,
                                                bool importCollection, bool keepUserFieldFromDocument) {
  if (!item.is_object()) return New("InvalidJSON", "No JSON object could be decoded");
  // Only top-level names are reserved. The order of this list decides the message when both are
  // present: "_id" is reported first.
  for (std::string_view reserved : {"_id", "_doc"}) {
    if (item.Find(reserved) != nullptr) {
      return New("ReservedFieldNotAllowed", "Field '%s' is reserved and not allowed", reserved);
    }
  }
  if (auto err = checkNoNul("InvalidUser", "_user", defaultUser)) return err;

  DocumentIdentity id;
  if (keepUserFieldFromDocument || importCollection) {
    if (json::Value* user = item.Find("_user")) {
      if (!user->is_null() && !user->is_string()) {
        return New("InvalidUser", "Expected string for '%s' but received %s", "_user", DiagnosticText(*user));
      }
      if (user->is_string()) {
        if (user->as_string().size() > MaxUserSize) {
          return New("UserTooLarge", "Invalid '%s' size: %d", "_user", user->as_string().size());
        }
        if (auto err = checkNoNul("InvalidUser", "_user", user->as_string())) return err;
        if (!matchesOwnerPattern(user->as_string())) {
          return New("UnprocessableEntity", "_user in body should match '%s'", kOwnerPattern);
        }
        // The text can be moved out because the member is erased just below; user must not be used
        // after that.
        id.owner = std::move(user->as_string());
      }
      item.Erase("_user");
    }
  } else {
    // The member is dropped without a look at its type, so {"_user": 5} is accepted here.
    item.Erase("_user");
  }
  // An empty string in the document counts as no owner. The document's member comes first, then
  // defaultUser, then kDefaultUser.
  if (id.owner.empty()) id.owner = defaultUser.empty() ? std::string(kDefaultUser) : std::string(defaultUser);

  if (json::Value* key = item.Find("_key")) {
    if (!key->is_null() && !key->is_string()) {
      return New("InvalidKey", "Expected string for '%s' but received %s", "_key", DiagnosticText(*key));
    }
    if (key->is_string()) {
      if (auto err = checkNoNul("InvalidKey", "_key", key->as_string())) return err;
      id.key = std::move(key->as_string());
    }
    item.Erase("_key");
  }
  // A missing, null or empty key arrives here empty. Without createKey it stays empty and is
  // returned that way.
  if (id.key.empty() && createKey) id.key = NewObjectIdKey();

  // Comes last, so that errors in the owner or key are reported under their own codes before those
  // of other members.
  if (auto err = validateDocument(item)) return err;
  return id;
}

lib::Error validateDocument(const json::Value& object) {
  if (!object.is_object()) return New("InvalidJSON", "No JSON object could be decoded");
  for (const auto& [name, value] : object.as_object()) {
    if (name.empty()) return New("InvalidJSON", "Field identifiers cannot be empty");
    // A NUL in a member name would be refused by jsonb when the record is stored.
    if (HasNul(name)) return nullCharacterError();
    if (value.is_object()) {
      if (auto err = validateDocument(value)) return err;
    } else if (value.is_array()) {
      for (const auto& e : value.as_array()) {
        if (auto err = e.is_object() ? validateDocument(e) : validateValue(e)) return err;
      }
    } else if (auto err = validateValue(value)) {
      return err;
    }
  }
  return {};
}

lib::Error validateValue(const json::Value& value) {
  if (value.is_string() && HasNul(value.as_string())) return nullCharacterError();
  return {};
}

void AppendSortedJson(std::string& out, const json::Value& v) { appendSortedJson(out, v, nullptr); }

lib::Result<std::string> marshalDocument(const json::Value& item) {
  std::string out;
  int64_t growth = 0;
  // growth is a net sum, so numbers that print shorter offset longer ones. For {"n":1e1000} the
  // text is 12 bytes and the growth 1001 - 6 = 995. A document refused for its growth gets no
  // second chance through the BSON length.
  appendSortedJson(out, item, &growth);
  // The limit holds for the document as it will be read back.
  if (growth > 0 && static_cast<int64_t>(out.size()) + growth > static_cast<int64_t>(MaxDocumentSize)) {
    return New("BeyondAPILimits", "A single document may not be larger than %dMB.", 16);
  }
  if (out.size() > MaxDocumentSize) {
    // Escaping can inflate the text far beyond its content. Under a one-letter name, 3,000,000 "<"
    // characters make 18,000,008 bytes of JSON but 3,000,013 of BSON, which fits. Encoding walks
    // the whole document again, so it is left to this case.
    size_t bson = bsonSize(item);
    if (bson == 0 || bson > MaxDocumentSize) {
      return New("BeyondAPILimits", "A single document may not be larger than %dMB.", 16);
    }
  }
  return out;
}

std::string NewObjectIdKey() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string(hex, 24);
}

}  // namespace ambry
