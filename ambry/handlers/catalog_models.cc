/*
 * Maps stored catalog descriptions to API models and body indexes to store definitions. Outward, a
 * tenant goes through its collections and their indexes down to toModelFields and
 * fromSortDirection; inward, toIndexDefinitions calls toIndexDefinition, which uses
 * toSortDirection. The first error stops a conversion and the partial result is dropped. The error
 * code tells the side at fault: an unknown stored direction is a ServerError, while bad body input
 * gets a client error code.
 */
#include "ambry/handlers/catalog_models.h"

#include <utility>

#include "ambry/errors/ambry_error.h"
#include "lib/format/format.h"

namespace ambry::handlers {
namespace {

// what is the dotted path of the absent value, for example "index.fields.1.direction in body is
// required".
lib::Error missing(std::string_view what) { return errors::New("UnprocessableEntity", "%s in body is required", what); }

// The model's list type allows elements without a value; here each one is set.
lib::Result<std::vector<std::optional<models::IndexFieldDefinition>>> toModelFields(
    const std::vector<IndexFieldDefinition>& fields) {
  std::vector<std::optional<models::IndexFieldDefinition>> out;
  out.reserve(fields.size());
  for (const IndexFieldDefinition& f : fields) {
    lib::Result<int64_t> d = fromSortDirection(f.Direction);
    if (!d.ok()) return d.error();
    out.push_back(models::IndexFieldDefinition{*d, f.Field});
  }
  return out;
}

}  // namespace

// The error carries no API code of its own; toIndexDefinition adds one.
lib::Result<std::string> toSortDirection(int64_t v) {
  if (v == -1) return std::string("DESC");
  if (v == 1) return std::string("ASC");
  return lib::errors::New(lib::format::Sprintf("invalid value %d for sort direction", v));
}

// The comparison is exact, so "asc" in lower case fails too.
lib::Result<int64_t> fromSortDirection(std::string_view direction) {
  if (direction == "ASC") return int64_t{1};
  if (direction == "DESC") return int64_t{-1};
  return errors::New("ServerError", "unknown stored sort direction %q", direction);
}

lib::Result<models::TenantDescription> toModelTenantDescription(const TenantDescription& tenant,
                                                                const Permissions& permissions) {
  models::TenantDescription out;
  out.Name = tenant.Name;
  auto ns = tenant.Namespaces.find(std::string(kTenantNamespace));
  // Without the tenant namespace Collections stays unset, whereas a namespace holding no
  // collections gives a list that is present but empty.
  if (ns == tenant.Namespaces.end()) return out;
  // The pointers refer into tenant, which must outlive the loop below.
  std::vector<const CollectionDescription*> collections;
  for (const auto& [name, c] : ns->second.Collections) collections.push_back(&c);
  out.Collections.emplace();
  for (const CollectionDescription* c : collections) {
    lib::Result<models::CollectionDescription> m = toModelCollectionDescription(tenant.Name, *c, permissions);
    if (!m.ok()) return m.error();
    out.Collections->push_back(std::move(*m));
  }
  return out;
}

lib::Result<models::CollectionDescription> toModelCollectionDescription(std::string_view,
                                                                        const CollectionDescription& collection,
                                                                        const Permissions&) {
  models::CollectionDescription out;
  out.Name = collection.Name;
  // A collection without indexes leaves Indexes unset, unlike the empty Collections list of a
  // tenant.
  if (collection.Indexes.empty()) return out;
  out.Indexes.emplace();
  for (const auto& [name, index] : collection.Indexes) {
    lib::Result<std::vector<std::optional<models::IndexFieldDefinition>>> fields = toModelFields(index.Fields);
    if (!fields.ok()) return fields.error();
    models::IndexDescription d;
    // Name and collection come from the description itself; the map key is not used.
    d.Name = index.Name;
    d.Collection = index.Collection;
    d.Fields = std::move(*fields);
    out.Indexes->push_back(std::move(d));
  }
  return out;
}

// Outer values are tested before inner ones, so the first absent one in that order is named. Only
// presence is tested: an empty field list passes and gives a definition without fields.
lib::Result<IndexDefinition> toIndexDefinition(const std::optional<models::IndexDefinition>& index,
                                               std::string_view collection, std::string_view what) {
  if (!index) return missing(what);
  const std::string w(what);
  if (!index->Name) return missing(w + ".name");
  if (!index->Fields) return missing(w + ".fields");
  IndexDefinition out;
  out.Name = *index->Name;
  out.Collection = std::string(collection);
  out.Namespace = std::string(kTenantNamespace);
  for (size_t i = 0; i < index->Fields->size(); ++i) {
    const std::optional<models::IndexFieldDefinition>& f = (*index->Fields)[i];
    // The position is zero-based: with what "index", the second field is reported as
    // "index.fields.1".
    const std::string at = w + ".fields." + std::to_string(i);
    if (!f) return missing(at);
    if (!f->Field) return missing(at + ".field");
    if (!f->Direction) return missing(at + ".direction");
    lib::Result<std::string> d = toSortDirection(*f->Direction);
    // Gives the plain error a client code, so direction 2 answers InvalidFields with "invalid
    // value 2 for sort direction". The text is passed as an argument to "%s" so that it is not
    // read as a format itself.
    if (!d.ok()) return errors::New("InvalidFields", "%s", d.error().Message());
    out.Fields.push_back(IndexFieldDefinition{*f->Field, std::move(*d)});
  }
  return out;
}

lib::Result<std::vector<IndexDefinition>> toIndexDefinitions(
    const std::vector<std::optional<models::IndexDefinition>>& indexes, std::string_view collection,
    std::string_view what) {
  std::vector<IndexDefinition> out;
  out.reserve(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    // The position joins the path, so a name absent from the second index under "indexes" is
    // reported as "indexes.1.name".
    lib::Result<IndexDefinition> d = toIndexDefinition(indexes[i], collection, std::string(what) + "." + std::to_string(i));
    if (!d.ok()) return d.error();
    out.push_back(std::move(*d));
  }
  return out;
}

lib::Result<std::vector<std::optional<models::IndexDefinition>>> toModelIndexDefinitions(
    const std::vector<IndexDefinition>& defs) {
  std::vector<std::optional<models::IndexDefinition>> out;
  out.reserve(defs.size());
  for (const IndexDefinition& d : defs) {
    lib::Result<std::vector<std::optional<models::IndexFieldDefinition>>> fields = toModelFields(d.Fields);
    if (!fields.ok()) return fields.error();
    // Only the fields and the name go into the model; the collection and namespace of the
    // definition are dropped.
    out.push_back(models::IndexDefinition{std::move(*fields), d.Name});
  }
  return out;
}

}  // namespace ambry::handlers
