// Text helpers for writing SQL, JSONPath and case-folded values: quoted
// identifiers, SQL string literals, JSONPath member chains and Unicode
// lower-casing. Used by the statement builder, the query translation and the
// JSONPath predicates.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "lib/sql/pg/quote.h"

namespace ambry {

// Identifiers are quoted by the driver's one quoting (a NUL is kept, so the
// statement is refused rather than naming another object).
using lib::sql::pg::AppendQuotedIdentifier;
using lib::sql::pg::QuoteIdentifier;

// Appends s with each single quote doubled (the body of an SQL string literal).
void AppendSingleQuotesDoubled(std::string& out, std::string_view s);
// Appends s as an SQL string literal: single quotes around, inner ones doubled.
void AppendQuotedLiteral(std::string& out, std::string_view s);

// Appends a dotted document path as a JSONPath member chain: the path split
// at every ".", each part as a JSON string literal (quote, backslash and
// control characters escaped), the parts joined by ".". A part can therefore
// never end the string early or turn into JSONPath code.
void AppendJsonpathMembers(std::string& out, std::string_view path);

// The lower-case form of UTF-8 text, rune by rune (simple Unicode case mapping).
std::string ToLowerText(std::string_view s);
// The same for a regular expression, except the character after a backslash,
// which names the escape ("\D" is not "\d", "\M" is not "\m").
std::string ToLowerRegexPattern(std::string_view s);

// True when s holds the character U+0000.
inline bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace ambry
