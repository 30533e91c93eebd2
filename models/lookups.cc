/*
 * Supplies the operations of the lookup models. Request and response are JSON objects and come
 * from member tables, whereas LookupValues is a bare array of rows and has its operations written
 * by hand. CheckValue joins the two, so that validating a request also validates its rows.
 */
#include "models/lookups.h"

#include <string>

#include "models/detail/fields.h"

namespace models {

namespace detail {
// The rows' failure is reported under the field's name: "lookupValues.1".
template <class T, class M>
lib::Error CheckValue(const Field<T, M>& f, const std::optional<::models::LookupValues>& v) {
  // Without a value there are no rows to check.
  if (!v) return {};
  return WithNamePrefix(v->Validate(), f.name);
}
}  // namespace detail

namespace {
using detail::kAlways;
using detail::kOmit;
using detail::kRequired;
using detail::Member;

using LR = LookupRequest;
// Row order matters: members are written, and their failures listed, in this order.
const auto kLookupRequest = std::make_tuple(
    Member("caseSensitiveMatch", &LR::CaseSensitiveMatch, kOmit), Member("filter", &LR::Filter, kOmit),
    Member("lookupFields", &LR::LookupFields, kAlways, kRequired),
    Member("lookupValues", &LR::LookupValues, kAlways, kRequired), Member("name", &LR::Name, kOmit),
    Member("outputFields", &LR::OutputFields, kAlways, kRequired), Member("sid", &LR::Sid, kAlways, kRequired));

const auto kOutputLookupsResponse = std::make_tuple(Member("id", &OutputLookupsResponse::ID, kAlways, kRequired));

}  // namespace

lib::Error LookupValues::Validate() const {
  // Stops at the first empty row. For [["a"],[],[]] the result names only row "1", which
  // CheckValue then turns into "lookupValues.1".
  for (size_t i = 0; i < Rows.size(); ++i) {
    if (Rows[i].empty()) return CompositeValidation({TooFewItems(std::to_string(i), "body", 1)});
  }
  return {};
}

lib::json::Value LookupValues::ToJSON() const { return detail::ToValue(Rows); }

lib::Result<LookupValues> LookupValues::FromJSON(const lib::json::Value& v) {
  LookupValues out;
  // The rows are converted into a local object, so a failure returns the error and no half-filled
  // model.
  if (lib::Error err = detail::FromValue(v, "LookupValues", out.Rows)) return err;
  return out;
}

std::string LookupValues::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }

lib::Error LookupValues::UnmarshalBinary(std::string_view text) { return detail::UnmarshalInto(text, *this); }

AMBRY_MODEL_DEFINE(LookupRequest, kLookupRequest)
AMBRY_MODEL_DEFINE(OutputLookupsResponse, kOutputLookupsResponse)

}  // namespace models
