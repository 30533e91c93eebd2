// Document validation: every document the store writes passes through
// normalizeDocument (owner and key taken out, members checked) and
// marshalDocument (sorted, escaped JSON under the size limit); jsonParam
// turns serialised JSON into a statement argument.
// Used by the statement builder, the query translation, the record writes
// and imports, and the tenant catalog.
// Thread-safe: the functions keep no state; normalizeDocument changes only
// the document it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/errors/result.h"
#include "lib/json/value.h"

namespace ambry {

// Largest owner, in bytes of its UTF-8 text; the `_user` column is as wide.
inline constexpr size_t MaxUserSize = 1024;
// What an owner must match, from the "Ostrel-User-Id" header or a
// document's "_user": no "/" and no white space.
inline constexpr std::string_view kOwnerPattern = "^[^\\/\\s]*$";
// Largest serialised document, in bytes.
inline constexpr size_t MaxDocumentSize = 16777216;
// Owner of a document written without one.
inline constexpr std::string_view kDefaultUser = "nobody";

// The owner and key that normalizeDocument takes out of a document.
struct DocumentIdentity {
  std::string owner;
  std::string key;
};

// Checks item, takes its "_user" and "_key" members out and returns them.
// keepUserFieldFromDocument is the configuration switch of that name: with it
// (or for imports) a "_user" member names the owner, otherwise defaultUser does;
// that member is held to the owner header's rules (kOwnerPattern, no U+0000,
// at most MaxUserSize bytes).
// Members removed before a failure stay removed.
lib::Result<DocumentIdentity> normalizeDocument(std::string_view defaultUser, lib::json::Value& item, bool createKey,
                                                bool importCollection, bool keepUserFieldFromDocument);

// Member names and text values at every depth.
lib::Error validateDocument(const lib::json::Value& object);
lib::Error validateValue(const lib::json::Value& value);

// Compact JSON with object members in name order and "<", ">", "&" escaped;
// refuses documents beyond MaxDocumentSize unless their BSON form fits, and
// documents whose numbers would print beyond it once stored (an exponent
// is written out in full when the record is read).
lib::Result<std::string> marshalDocument(const lib::json::Value& item);

// Appends the compact, member-sorted, record-escaped JSON of v to out.
void AppendSortedJson(std::string& out, const lib::json::Value& v);

// A new record key: a BSON ObjectId as 24 lower-case hexadecimal digits.
std::string NewObjectIdKey();

// "%#v"-style notation of a value that shows its kind and content, such as
// number(5) or string("x").
std::string DiagnosticText(const lib::json::Value& v);

}  // namespace ambry
