/*
 * Fills an operation's parameter record from a request and gathers what is wrong with it. A
 * ParamTable, checked and sorted when it is built, holds one entry per parameter. BindRecord runs
 * the entries' bind functions in that order until one stops it, with a single BindState carrying
 * the route, the parsed query and the failures. The helpers in detail fetch, parse and check
 * values and report problems through BindState::Fail, so a caller learns of them from Result.
 */
#include "restapi/operations/binding.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

#include "lib/format/format.h"
#include "ambry/errors/ambry_error.h"
#include "lib/http/canonical_path.h"
#include "lib/http/headers.h"
#include "models/validation.h"
#include "restapi/operations/buffered_body.h"
#include "restapi/operations/failures.h"
#include "restapi/operations/patterns.h"

namespace restapi::operations {
namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimWhite(std::string_view s) {
  while (!s.empty() && isWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhite(s.back())) s.remove_suffix(1);
  return s;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// two bytes C3 A9 and counts as 1. Length limits are therefore in characters, not bytes.
int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The last value of a header or query parameter as sent (possibly empty);
// nullopt when the request has none.
std::optional<std::string_view> lastRaw(const ParamEntry& e, BindState& st) {
  if (e.spec.in == In::kHeader) {
    std::vector<std::string_view> values = st.request().headers.Values(e.spec.name);
    if (values.empty()) return std::nullopt;
    return values.back();
  }
  // The view points into the query held by the BindState, so it must not outlive that state;
  // ScalarValue and ListValue return copies.
  const std::vector<std::string>* values = st.query().Find(e.spec.name);
  if (values == nullptr || values->empty()) return std::nullopt;
  return std::string_view(values->back());
}

// Throws std::invalid_argument when an entry's spec and kind disagree, so a bad declaration shows
// up when the table is built and not during a request.
void checkEntry(const ParamEntry& e) {
  auto fail = [&](const char* what) {
    throw std::invalid_argument("parameter " + std::string(e.field) + " (" + std::string(e.spec.name) + "): " + what);
  };
  const bool body_kind = e.shape == Shape::kBody || e.shape == Shape::kStream;
  if ((e.spec.in == In::kBody) != body_kind) fail("a body needs a body kind, and only a body has one");
  if (e.spec.in == In::kPath && (e.shape != Shape::kText || !e.required)) fail("a path value is Text");
  // For scalars the kind sets e.required; spec.required is left to bodies, so the two cannot
  // contradict each other.
  if (!body_kind && e.spec.required) fail("a scalar's kind says whether it is required");
  if (!e.spec.pattern.empty() && e.shape != Shape::kText) fail("only text has a pattern");
  if (e.spec.minimum && e.shape != Shape::kInt) fail("only an integer has a minimum");
}

}  // namespace

ParamTable::ParamTable(std::vector<ParamEntry> entries) : entries_(std::move(entries)) {
  int bodies = 0;
  for (ParamEntry& e : entries_) {
    checkEntry(e);
    // Only a pointer is kept, so the compiled pattern has to outlive the table.
    if (!e.spec.pattern.empty()) e.pattern = &CompiledPattern(e.spec.pattern);
    if (e.spec.in == In::kBody) {
      ++bodies;
      // Stays false for a stream, and BindRecord then leaves request.body open for the handler to
      // read.
      reads_body_ = e.shape == Shape::kBody;
    }
  }
  if (bodies > 1) throw std::invalid_argument("an operation has at most one body parameter");
  // This order decides which failure comes first. Headers lead, so a bad token precedes a bad
  // body; the rest go by name, as in "body", "collection", "maxRowsPerQuery", "queries". The sort
  // is stable, so equal names keep their declared order.
  std::stable_sort(entries_.begin(), entries_.end(), [](const ParamEntry& a, const ParamEntry& b) {
    const bool ha = a.spec.in == In::kHeader;
    const bool hb = b.spec.in == In::kHeader;
    if (ha != hb) return ha;
    return a.spec.name < b.spec.name;
  });
}

BindState::BindState(lib::http::Request& request, const MatchedRoute& route)
    : request_(request), route_(route), query_(QueryValues::Parse(request.RawQuery())) {}

lib::Error BindState::Result() {
  // A stopping error is answered alone and the failures gathered before it are dropped.
  if (stop_) return stop_;
  if (failures_.empty()) return {};
  // Moves the failures out, so Result is meant to be called once, after the last bind.
  return lib::Error::Make<models::CompositeFailure>(std::move(failures_));
}

lib::Error BindRecord(const ParamTable& table, void* record, lib::http::Request& request, const MatchedRoute& route) {
  BindState st(request, route);
  for (const ParamEntry& e : table.entries()) {
    // The record is untyped here, so it must be of the type this table was made for.
    e.bind(record, e, st);
    if (st.stopped()) break;
  }
  // The rest of a decoded body is never read.
  if (table.reads_body() && route.has_body) request.body = std::make_shared<ClosedBody>();
  return st.Result();
}

lib::json::Value RecordJSON(const ParamTable& table, const void* record) {
  lib::json::Object members;
  members.reserve(table.entries().size());
  for (const ParamEntry& e : table.entries()) {
    // The Authorization header is written as null whatever its case, which keeps the token out of
    // the JSON.
    const bool secret = e.spec.in == In::kHeader && lib::http::EqualFold(e.spec.name, "Authorization");
    members.emplace_back(std::string(e.field), secret ? lib::json::Value() : e.to_json(record));
  }
  return lib::json::Value(std::move(members));
}

namespace detail {

// Returns nullopt both for an optional value that is absent or empty and for a required one that
// failed; in the second case the failure is already recorded.
std::optional<std::string> ScalarValue(const ParamEntry& e, BindState& st) {
  if (e.spec.in == In::kPath) {
    for (const PathParam& p : st.route().params) {
      if (p.name != e.spec.name) continue;
      return lib::http::DecodeSegment(p.value);
    }
    // A path parameter the route does not carry gives an empty string and no failure.
    return std::string();
  }
  const std::string_view in = InName(e.spec.in);
  std::optional<std::string_view> raw = lastRaw(e, st);
  if (!raw) {
    // A value never sent and one sent empty fail with the same message kind but carry different
    // values, an empty array here and an empty string below.
    if (e.required) st.Fail(Required(e.spec.name, in, lib::json::Value(lib::json::Array{})));
    return std::nullopt;
  }
  if (raw->empty()) {
    if (e.required) st.Fail(Required(e.spec.name, in, lib::json::Value("")));
    return std::nullopt;
  }
  return std::string(*raw);
}

void CheckText(const ParamEntry& e, std::string_view value, BindState& st) {
  // Path values skip the length and pattern checks altogether.
  if (e.spec.in == In::kPath) return;
  const std::string_view in = InName(e.spec.in);
  if (e.spec.max_length || e.spec.min_length) {
    const int64_t n = codePoints(value);
    if (e.spec.max_length && n > *e.spec.max_length) {
      // Returns at once, so a text that is too long is not also reported for its pattern.
      return st.Fail(TooLong(e.spec.name, in, *e.spec.max_length, value));
    }
    if (e.spec.min_length && n < *e.spec.min_length) {
      return st.Fail(TooShort(e.spec.name, in, *e.spec.min_length, value));
    }
  }
  if (e.pattern != nullptr && !PatternMatches(*e.pattern, value)) {
    st.Fail(PatternMismatch(e.spec.name, in, e.spec.pattern, value));
  }
}

std::optional<int64_t> ParseInt(const ParamEntry& e, std::string_view raw, BindState& st) {
  // An optional sign, then decimal digits only.
  std::string_view digits = raw;
  // Only one sign is removed, so "+-5" leaves "-5" and fails the digit test.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  int64_t v = 0;
  if (ok) {
    // from_chars takes a leading "-" but not a "+".
    const std::string_view text = raw.front() == '-' ? raw : digits;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
    // Overflow fails here: 9223372036854775808 is all digits but one more than int64_t holds, and
    // is reported as not being of type int64.
    ok = ec == std::errc() && ptr == end;
  }
  if (!ok) {
    st.Fail(InvalidType(e.spec.name, InName(e.spec.in), "int64", raw));
    return std::nullopt;
  }
  return v;
}

void CheckMinimum(const ParamEntry& e, int64_t value, BindState& st) {
  if (e.spec.minimum && value < *e.spec.minimum) {
    st.Fail(BelowMinimum(e.spec.name, InName(e.spec.in), *e.spec.minimum, value));
  }
}

// Any other word, misspellings included, counts as false and gives no failure.
bool TrueWord(std::string_view value) {
  static constexpr std::string_view kTrue[] = {"true", "1",        "yes",     "ok", "y",
                                               "on",   "selected", "checked", "t",  "enabled"};
  for (std::string_view word : kTrue) {
    if (lib::http::EqualFold(value, word)) return true;
  }
  return false;
}

std::vector<std::string> ListValue(const ParamEntry& e, BindState& st) {
  std::vector<std::string> items;
  std::optional<std::string_view> raw = lastRaw(e, st);
  if (!raw) return items;
  std::string_view rest = *raw;
  while (true) {
    // Without a comma substr takes the rest of the text, and the loop ends after that item. "
    // a,,b" gives "a" and "b".
    const size_t comma = rest.find(',');
    const std::string_view item = trimWhite(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

BodyRead ReadBody(const ParamEntry& e, BindState& st, lib::json::Value& out) {
  if (!st.route().has_body) {
    if (e.required) st.Fail(Required(e.spec.name, "body", lib::json::Value()));
    return BodyRead::kAbsent;
  }
  const Consumer* consumer = st.route().consumer;
  // A route without a consumer becomes an ordinary error and goes through the same handling as a
  // failed read.
  lib::Error err = consumer != nullptr ? consumer->Consume(Buffered(st.request()), out)
                                       : lib::errors::New("no consumer chosen for the body");
  if (!err) return BodyRead::kRead;
  // Input that ends before any value is treated as a missing body, but only where a body is
  // required.
  if (e.required && err.Is(ErrEndOfInput())) {
    st.Fail(Required(e.spec.name, "body", lib::json::Value()));
  } else if (ambry::errors::AsAmbryError(err) != nullptr) {
    st.Fail(err);  // a limit, answered with its own code
  } else {
    BodyParseFailure(e, st, err);
  }
  return BodyRead::kFailed;
}

void BodyTypeMismatch(const ParamEntry& e, BindState& st, const lib::json::Value& v, std::string_view want) {
  BodyParseFailure(e, st,
                   lib::errors::Errorf("json: cannot unmarshal %s into %s of type %s", lib::json::TypeName(v.type()),
                                       e.spec.name, want));
}

void BodyParseFailure(const ParamEntry& e, BindState& st, const lib::Error& reason) {
  st.Fail(ParseError(e.spec.name, "body", "", reason));
}

void CheckItems(const ParamEntry& e, BindState& st, size_t count) {
  const auto n = static_cast<int64_t>(count);
  // Both bounds are inclusive: with a maximum of 10000, only 10001 and up fail.
  if (e.spec.max_items && n > *e.spec.max_items) st.Fail(TooManyItemsFailure(e, count));
  if (e.spec.min_items && n < *e.spec.min_items) st.Fail(TooFewItems(e.spec.name, "body", *e.spec.min_items, n));
}

lib::Error TooManyItemsFailure(const ParamEntry& e, size_t count) {
  return TooManyItems(e.spec.name, "body", e.spec.max_items.value_or(0), static_cast<int64_t>(count));
}

namespace {

// Walks the member path segs from v; the elements of the array at its end
// must not be null. Arrays on the way are walked element by element.
bool nullElementAt(const lib::json::Value& v, std::string_view segs, const std::string& name, std::string& found) {
  if (v.is_array()) {
    const lib::json::Array& a = v.as_array();
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string at = name + "." + std::to_string(i);
      // A null counts only at the end of the path; on the way there it is skipped.
      if (a[i].is_null()) {
        if (segs.empty()) {
          found = at;
          return true;
        }
        continue;
      }
      if (!segs.empty() && nullElementAt(a[i], segs, at, found)) return true;
    }
    return false;
  }
  if (!v.is_object() || segs.empty()) return false;
  const size_t dot = segs.find('.');
  const std::string_view key = segs.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : segs.substr(dot + 1);
  const lib::json::Value* m = v.Find(key);
  // A member that is missing or not an array ends the walk without a failure. For the path "a.b"
  // and the body {"a":[{"b":[null]}]}, found becomes the parameter's name followed by ".a.0.b.0".
  return m != nullptr && m->is_array() && nullElementAt(*m, rest, name + "." + std::string(key), found);
}

}  // namespace

bool CheckNullElements(const ParamEntry& e, BindState& st, const lib::json::Value& v) {
  // Holds several paths separated by spaces; extra spaces are skipped.
  std::string_view paths = e.spec.non_null_elements;
  while (!paths.empty()) {
    const size_t sp = paths.find(' ');
    std::string_view path = paths.substr(0, sp);
    paths = sp == std::string_view::npos ? std::string_view() : paths.substr(sp + 1);
    if (path.empty()) continue;
    // A lone dot stands for the body itself, when that is an array.
    if (path == ".") path = {};
    std::string found;
    if (nullElementAt(v, path, std::string(e.spec.name), found)) {
      st.Fail(Required(found, "body", lib::json::Value()));
      // The first null found ends the check, so one body yields at most one such failure.
      return false;
    }
  }
  return true;
}

}  // namespace detail

// These words appear in the messages clients receive, as in "maxRowsPerQuery in query must be of
// type int64".
std::string_view InName(In in) {
  switch (in) {
    case In::kHeader:
      return "header";
    case In::kPath:
      return "path";
    case In::kQuery:
      return "query";
    case In::kBody:
      return "body";
  }
  return "";
}

}  // namespace restapi::operations
