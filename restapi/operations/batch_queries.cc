/*
 * Describes and checks the JSON body of a batch query. One member table drives both encoding and
 * decoding, and the binary forms wrap those two as text.
 */
#include "restapi/operations/batch_queries.h"

#include "models/detail/fields.h"
#include "models/validation.h"
#include "restapi/operations/failures.h"

namespace restapi::operations {
namespace {

using models::detail::kAlways;
using models::detail::Member;

const auto kBatchQueryRecordsBody = std::make_tuple(Member("queries", &BatchQueryRecordsBody::Queries, kAlways));

}  // namespace

lib::Error BatchQueryRecordsBody::Validate() const {
  std::vector<lib::Error> failures;
  if (!Queries) {
    failures.push_back(models::Required("body.queries", "body"));
  } else if (static_cast<int64_t>(Queries->size()) > kMaxBatchQueries) {
    // The count is settled before any element is looked at, so 10001 queries cost one comparison
    // and yield one failure.
    failures.push_back(
        TooManyItems("body.queries", "body", kMaxBatchQueries, static_cast<int64_t>(Queries->size())));
  } else {
    for (const std::optional<models::QueryDefinition>& q : *Queries) {
      // A null entry passes and stays in the list unset.
      if (!q) continue;
      if (lib::Error err = q->Validate()) {
        failures.push_back(std::move(err));
        // The first bad query ends the walk, so the composite holds at most one failure.
        break;
      }
    }
  }
  return models::CompositeValidation(std::move(failures));
}

lib::json::Value BatchQueryRecordsBody::ToJSON() const {
  return models::detail::Encode(*this, kBatchQueryRecordsBody);
}

lib::Result<BatchQueryRecordsBody> BatchQueryRecordsBody::FromJSON(const lib::json::Value& v) {
  return models::detail::Decode(v, "BatchQueryRecordsBody", kBatchQueryRecordsBody);
}

std::string BatchQueryRecordsBody::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }

lib::Error BatchQueryRecordsBody::UnmarshalBinary(std::string_view text) {
  return models::detail::UnmarshalInto(text, *this);
}

}  // namespace restapi::operations
