// Media types of requests and answers: parsing a "Content-Type" value,
// checking it against an operation's accepted types, and negotiating the
// answer's type from "Accept".
// Thread-safe: pure functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/errors/result.h"

namespace restapi::operations {

// The bare media type of a "Content-Type" value: type and subtype,
// lower-cased, parameters checked for form and dropped
// ("Application/JSON; charset=utf-8" gives "application/json").
lib::Result<std::string> ParseMediaType(std::string_view value);

// True when the media type (as ParseMediaType gives it) is among accepted:
// an empty list accepts everything; otherwise an entry equal to it without
// regard to case, "*/*", or the type's first part followed by "/*".
bool MediaTypeAccepted(std::string_view media_type, std::span<const std::string> accepted);

// The offer that the "Accept" values choose: with no values the first offer
// (the fallback when there is none). Otherwise the offer matched by the entry
// of highest quality; quality 0 never matches; "*/*" matches every offer,
// "x/*" every offer starting with "x/", any other entry the offer equal to it
// (an offer's parameters are ignored); at equal quality an exact entry beats
// "x/*", which beats "*/*", and the earlier offer stays. No match gives the
// fallback.
std::string NegotiateContentType(std::span<const std::string_view> accept, std::span<const std::string> offers,
                                 std::string_view fallback);

}  // namespace restapi::operations
