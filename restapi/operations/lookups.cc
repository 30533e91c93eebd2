/*
 * Checks the create body of an output-lookup job and converts it to and from JSON. One table of
 * names and member pointers drives all three, so they agree on names and order. Reading lets
 * missing and null members pass; only Validate reports them, so a body just read may still be
 * incomplete.
 */
#include "restapi/operations/lookups.h"

#include <utility>
#include <vector>

#include "models/validation.h"

namespace restapi::operations {

namespace {

struct TextMember {
  std::string_view name;
  std::optional<std::string> OutputLookupCreateJobBody::*member;
};
// A member without a row here would be neither validated, written nor read.
constexpr TextMember kMembers[] = {{"collection", &OutputLookupCreateJobBody::Collection},
                                   {"lookup", &OutputLookupCreateJobBody::Lookup},
                                   {"sid", &OutputLookupCreateJobBody::Sid}};

}  // namespace

lib::Error OutputLookupCreateJobBody::Validate() const {
  std::vector<lib::Error> failures;
  for (const TextMember& m : kMembers) {
    // Collects every missing member instead of stopping at the first; an empty text is set and
    // passes.
    if (!(this->*m.member)) failures.push_back(models::Required("query." + std::string(m.name), "body"));
  }
  return models::CompositeValidation(std::move(failures));
}

lib::json::Value OutputLookupCreateJobBody::ToJSON() const {
  lib::json::Object o;
  for (const TextMember& m : kMembers) {
    const std::optional<std::string>& v = this->*m.member;
    // Absent members are written as null, which FromJSON reads back as absent.
    o.emplace_back(std::string(m.name), v ? lib::json::Value(*v) : lib::json::Value());
  }
  return lib::json::Value(std::move(o));
}

lib::Result<OutputLookupCreateJobBody> OutputLookupCreateJobBody::FromJSON(const lib::json::Value& v) {
  OutputLookupCreateJobBody body;
  if (v.is_null()) return body;
  if (!v.is_object()) {
    return lib::errors::Errorf("json: cannot unmarshal %s into OutputLookupCreateJobBody of type object",
                               lib::json::TypeName(v.type()));
  }
  for (const TextMember& m : kMembers) {
    const lib::json::Value* e = v.Find(m.name);
    if (e == nullptr || e->is_null()) continue;
    if (!e->is_string()) {
      return lib::errors::Errorf("json: cannot unmarshal %s into %s of type string", lib::json::TypeName(e->type()),
                                 m.name);
    }
    body.*m.member = e->as_string();
  }
  return body;
}

std::string OutputLookupCreateJobBody::MarshalBinary() const { return lib::json::Serialize(ToJSON()); }

lib::Error OutputLookupCreateJobBody::UnmarshalBinary(std::string_view text) {
  lib::Result<lib::json::Value> v = lib::json::Parse(text);
  if (!v.ok()) return v.error();
  lib::Result<OutputLookupCreateJobBody> body = FromJSON(*v);
  // Both failure exits come before the assignment, so a bad text cannot leave a half-filled body.
  if (!body.ok()) return body.error();
  *this = std::move(*body);
  return {};
}

}  // namespace restapi::operations
