/*
 * Builds the errors reported when a request cannot be bound or its media types do not fit. Most
 * functions format a message around the shared subject text and hand it to make, which wraps it in
 * a RequestValueFailure with the code, the parameter's name and place, and the offending value.
 * ParseError stands apart: it makes a ParseFailure that keeps the underlying error. The wording
 * reaches clients and is compared exactly in tests, so changing it changes the API.
 */
#include "restapi/operations/failures.h"

#include "ambry/errors/runtime_failures.h"
#include "lib/format/format.h"

namespace restapi::operations {
namespace {

using lib::format::Sprintf;

// Gives "cursorId in query" for cursorId and query, and the bare name when the place is empty.
std::string subject(std::string_view name, std::string_view in) {
  std::string s(name);
  if (!in.empty()) {
    s += " in ";
    s += in;
  }
  return s;
}

// Only the two media type failures pass allowed; for the others it stays empty.
lib::Error make(int code, std::string_view name, std::string_view in, lib::json::Value value, std::string message,
                std::vector<std::string> allowed = {}) {
  return lib::Error::Make<RequestValueFailure>(code, std::string(name), std::string(in), std::move(value),
                                               std::move(message), std::move(allowed));
}

}  // namespace

// Separates entries with a space and no comma: two types a and b give [a b], and an empty list
// gives [].
std::string MediaTypeList(std::span<const std::string> types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += types[i];
  }
  out += ']';
  return out;
}

// For batchSize, query, int64 and x the message is: batchSize in query must be of type int64: "x".
// The raw text is kept as the value, since there is no converted one.
lib::Error InvalidType(std::string_view name, std::string_view in, std::string_view type, std::string_view raw) {
  return make(kCodeInvalidType, name, in, lib::json::Value(raw),
              Sprintf("%s must be of type %s: %q", subject(name, in), type, raw));
}

// The caller supplies the value, so a null and an empty text can be told apart in the failure
// though the message is the same.
lib::Error Required(std::string_view name, std::string_view in, lib::json::Value value) {
  return make(models::kCodeRequired, name, in, std::move(value), Sprintf("%s is required", subject(name, in)));
}

// The message states the limit but not the text received, which is kept only as the failure's
// value.
lib::Error TooLong(std::string_view name, std::string_view in, int64_t max, std::string_view value) {
  return make(models::kCodeTooLong, name, in, lib::json::Value(value),
              Sprintf("%s should be at most %d chars long", subject(name, in), max));
}

lib::Error TooShort(std::string_view name, std::string_view in, int64_t min, std::string_view value) {
  return make(models::kCodeTooShort, name, in, lib::json::Value(value),
              Sprintf("%s should be at least %d chars long", subject(name, in), min));
}

lib::Error PatternMismatch(std::string_view name, std::string_view in, std::string_view pattern,
                           std::string_view value) {
  return make(kCodePattern, name, in, lib::json::Value(value),
              Sprintf("%s should match '%s'", subject(name, in), pattern));
}

// The bound is inclusive, as the wording says: with a minimum of 1, a value of 1 is acceptable and
// 0 is not.
lib::Error BelowMinimum(std::string_view name, std::string_view in, int64_t min, int64_t value) {
  return make(kCodeBelowMinimum, name, in, lib::json::Value(value),
              Sprintf("%s should be greater than or equal to %d", subject(name, in), min));
}

// The value recorded is the number of items, not the items themselves; TooFewItems does the same.
lib::Error TooManyItems(std::string_view name, std::string_view in, int64_t max, int64_t count) {
  return make(models::kCodeTooManyItems, name, in, lib::json::Value(count),
              Sprintf("%s should have at most %d items", subject(name, in), max));
}

lib::Error TooFewItems(std::string_view name, std::string_view in, int64_t min, int64_t count) {
  return make(models::kCodeTooFewItems, name, in, lib::json::Value(count),
              Sprintf("%s should have at least %d items", subject(name, in), min));
}

// The allowed types appear twice, as text in the message and as a list in the failure, so code
// handling the error need not parse the message.
lib::Error UnsupportedMediaType(std::string_view media_type, std::span<const std::string> allowed) {
  return make(kCodeUnsupportedMediaType, "Content-Type", "header", lib::json::Value(media_type),
              Sprintf("unsupported media type %q, only %s are allowed", media_type, MediaTypeList(allowed)),
              std::vector<std::string>(allowed.begin(), allowed.end()));
}

// Unlike the Content-Type failure, the message leaves out what the client sent; the Accept text is
// found only in the failure's value.
lib::Error NotAcceptable(std::string_view accept, std::span<const std::string> available) {
  return make(kCodeNotAcceptable, "Accept", "header", lib::json::Value(accept),
              Sprintf("unsupported media type requested, only %s are available", MediaTypeList(available)),
              std::vector<std::string>(available.begin(), available.end()));
}

// The reason is used twice: its message becomes the end of the text, and the error itself is
// passed on to the ParseFailure.
lib::Error ParseError(std::string_view name, std::string_view in, std::string_view value, const lib::Error& reason) {
  // The place follows the name directly, without the "in" that subject would add: "parsing limit
  // query from ...". An empty place needs its own format, or two spaces would be left in a row.
  std::string message = in.empty()
                            ? Sprintf("parsing %s from %q failed, because %s", name, value, reason.Message())
                            : Sprintf("parsing %s %s from %q failed, because %s", name, in, value, reason.Message());
  return lib::Error::Make<ambry::errors::ParseFailure>(std::string(name), std::string(in), std::move(message), reason);
}

}  // namespace restapi::operations
