/*
 * Decodes, checks and encodes the body of an index synchronisation, and binds it from a request.
 * Bind decodes through FromJSON, then runs Validate, and stores the body when no failure was
 * collected. FromJSON accepts null indexes as holes and leaves refusing them to Validate, which
 * can name their position. Checking stops at the first index that fails.
 */
#include "restapi/operations/collections_and_indexes.h"

#include <utility>

#include "models/validation.h"

namespace restapi::operations {

namespace {

// An index's failures: a null field is refused in the place the field's own
// failures would take; the name is checked as the model checks it.
lib::Error indexFailure(const models::IndexDefinition& index) {
  if (index.Fields) {
    const auto& fields = *index.Fields;
    for (size_t j = 0; j < fields.size(); ++j) {
      // With fields [valid, null, invalid] the loop passes entry 0 and reports "fields.1"; with
      // [invalid, null] it stops here and leaves the whole list to the model.
      if (fields[j] && fields[j]->Validate()) break;  // the model reports it first
      if (fields[j]) continue;
      std::vector<lib::Error> failures{models::Required("fields." + std::to_string(j), "body")};
      models::IndexDefinition rest = index;
      // An emptied list leaves the model no field entries to report, so validating the copy adds
      // the name's failure to the null field's.
      rest.Fields.emplace();
      if (lib::Error name = rest.Validate()) failures.push_back(std::move(name));
      return models::CompositeValidation(std::move(failures));
    }
  }
  return index.Validate();
}

lib::Error typeMismatch(const lib::json::Value& v, std::string_view path, std::string_view want) {
  return lib::errors::Errorf("json: cannot unmarshal %s into %s of type %s", lib::json::TypeName(v.type()), path, want);
}

}  // namespace

lib::Error SyncIndexesBody::Validate() const {
  if (!Indexes) return models::CompositeValidation({models::Required("syncIndexes.indexes", "body")});
  for (size_t i = 0; i < Indexes->size(); ++i) {
    const std::optional<models::IndexDefinition>& index = (*Indexes)[i];
    if (!index) {
      return models::CompositeValidation({models::Required("syncIndexes.indexes." + std::to_string(i), "body")});
    }
    if (lib::Error err = indexFailure(*index)) return models::CompositeValidation({std::move(err)});
  }
  return {};
}

lib::json::Value SyncIndexesBody::ToJSON() const {
  lib::json::Object o;
  if (DropMissingIndexes) o.emplace_back("dropMissingIndexes", lib::json::Value(*DropMissingIndexes));
  lib::json::Value indexes;
  if (Indexes) {
    lib::json::Array a;
    for (const auto& index : *Indexes) a.push_back(index ? index->ToJSON() : lib::json::Value());
    indexes = lib::json::Value(std::move(a));
  }
  // Written as null when unset, whereas an unset dropMissingIndexes is left out.
  o.emplace_back("indexes", std::move(indexes));
  return lib::json::Value(std::move(o));
}

lib::Result<SyncIndexesBody> SyncIndexesBody::FromJSON(const lib::json::Value& v) {
  SyncIndexesBody body;
  // A null body decodes as an empty one; Validate then refuses it for its missing indexes.
  if (v.is_null()) return body;
  if (!v.is_object()) return typeMismatch(v, "SyncIndexesBody", "object");
  if (const lib::json::Value* drop = v.Find("dropMissingIndexes"); drop != nullptr && !drop->is_null()) {
    if (!drop->is_bool()) return typeMismatch(*drop, "dropMissingIndexes", "bool");
    body.DropMissingIndexes = drop->as_bool();
  }
  if (const lib::json::Value* indexes = v.Find("indexes"); indexes != nullptr && !indexes->is_null()) {
    if (!indexes->is_array()) return typeMismatch(*indexes, "indexes", "array");
    std::vector<std::optional<models::IndexDefinition>> list;
    list.reserve(indexes->as_array().size());
    for (const lib::json::Value& item : indexes->as_array()) {
      if (item.is_null()) {
        // Keeps the entry's position, so that [index, null] with a valid first index is refused as
        // "syncIndexes.indexes.1".
        list.emplace_back();
        continue;
      }
      lib::Result<models::IndexDefinition> index = models::IndexDefinition::FromJSON(item);
      if (!index.ok()) return index.error();
      list.emplace_back(std::move(*index));
    }
    body.Indexes = std::move(list);
  }
  return body;
}

std::string SyncIndexesBody::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }

lib::Error SyncIndexesBody::UnmarshalBinary(std::string_view text) {
  lib::Result<lib::json::Value> v = lib::json::Parse(text);
  if (!v.ok()) return v.error();
  // Decoding goes to a local, so a failure leaves *this as it was.
  lib::Result<SyncIndexesBody> body = FromJSON(*v);
  if (!body.ok()) return body.error();
  *this = std::move(*body);
  return {};
}

void SyncIndexesBodyParam::Bind(Field& f, const ParamEntry& e, BindState& st) {
  lib::json::Value v;
  if (detail::ReadBody(e, st, v) != detail::BodyRead::kRead) return;
  lib::Result<SyncIndexesBody> body = SyncIndexesBody::FromJSON(v);
  if (!body.ok()) return detail::BodyParseFailure(e, st, body.error());
  if (lib::Error err = body->Validate()) st.Fail(std::move(err));
  // Failures of parameters bound earlier count too, so a valid body can still be left out of the
  // record.
  if (!st.clean()) return;
  // FromJSON leaves an absent or null flag unset; a bound body gets false in its place, so a
  // handler finds a value there.
  if (!body->DropMissingIndexes) body->DropMissingIndexes = false;
  f = std::move(*body);
}

}  // namespace restapi::operations
