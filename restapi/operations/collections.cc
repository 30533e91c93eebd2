/*
 * Decodes, encodes and checks the createCollection body. One member table serves both Encode and
 * Decode, so a JSON name is tied to its field in one place; Validate is separate, and a new
 * field's rules have to be added there by hand.
 */
#include "restapi/operations/collections.h"

#include "models/detail/fields.h"
#include "models/validation.h"

namespace restapi::operations {
namespace {

using models::detail::kAlways;
using models::detail::kOmit;
using models::detail::Member;

const auto kCreateCollectionBody = std::make_tuple(Member("indexes", &CreateCollectionBody::Indexes, kOmit),
                                                   Member("name", &CreateCollectionBody::Name, kAlways));

}  // namespace

lib::Error CreateCollectionBody::Validate() const {
  std::vector<lib::Error> failures;
  if (Indexes) {
    for (const std::optional<models::IndexDefinition>& index : *Indexes) {
      // The binder refuses null entries before Validate runs, through kNullIndexElements; other
      // callers get them skipped.
      if (!index) continue;
      if (lib::Error err = index->Validate()) {
        failures.push_back(std::move(err));
        // One failing index is enough: bad entries 0 and 2 plus a missing name give two failures,
        // not three.
        break;
      }
    }
  }
  if (!Name) {
    failures.push_back(models::Required("collection.name", "body"));
  } else if (Name->empty()) {
    failures.push_back(models::TooShort("collection.name", "body", 1));
  }
  return models::CompositeValidation(std::move(failures));
}

lib::json::Value CreateCollectionBody::ToJSON() const { return models::detail::Encode(*this, kCreateCollectionBody); }

lib::Result<CreateCollectionBody> CreateCollectionBody::FromJSON(const lib::json::Value& v) {
  return models::detail::Decode(v, "CreateCollectionBody", kCreateCollectionBody);
}

std::string CreateCollectionBody::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }

lib::Error CreateCollectionBody::UnmarshalBinary(std::string_view text) {
  return models::detail::UnmarshalInto(text, *this);
}

}  // namespace restapi::operations
