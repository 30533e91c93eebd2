/*
 * Encodes, decodes and validates the body of configureExport. Decoding and validation are separate
 * steps: a body without the list still decodes, and Validate is what reports it.
 */
#include "restapi/operations/exports.h"

#include "models/detail/fields.h"
#include "models/validation.h"

namespace restapi::operations {
namespace {

using models::detail::kAlways;
using models::detail::Member;

// ToJSON and FromJSON share this table, so a new field of the struct needs an entry here to be
// read or written.
const auto kConfigureExportBody = std::make_tuple(Member("exportFields", &ConfigureExportBody::ExportFields, kAlways));

}  // namespace

// Tests presence, not length or content: a list of zero names passes, an unset one fails.
lib::Error ConfigureExportBody::Validate() const {
  if (ExportFields) return {};
  return models::CompositeValidation({models::Required("exportConfiguration.exportFields", "body")});
}

lib::json::Value ConfigureExportBody::ToJSON() const { return models::detail::Encode(*this, kConfigureExportBody); }

lib::Result<ConfigureExportBody> ConfigureExportBody::FromJSON(const lib::json::Value& v) {
  return models::detail::Decode(v, "ConfigureExportBody", kConfigureExportBody);
}

std::string ConfigureExportBody::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }

lib::Error ConfigureExportBody::UnmarshalBinary(std::string_view text) {
  return models::detail::UnmarshalInto(text, *this);
}

}  // namespace restapi::operations
