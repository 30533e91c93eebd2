/*
 * Builds the failures that model checks return, each wrapped in a lib::Error, and rewrites them as
 * they move outward from a nested value. A check names just its own field; WithNamePrefix lets the
 * caller put the enclosing field in front, and CompositeValidation gathers the results into one
 * error. Failures are rebuilt, not changed, so an error held elsewhere keeps its text.
 */
#include "models/validation.h"

#include "lib/format/format.h"

namespace models {

std::string CompositeFailure::Message() const {
  if (members_.empty()) return message_;
  std::string out = message_ + ":";
  for (const lib::Error& m : members_) {
    out += "\n";
    out += m.Message();
  }
  return out;
}

lib::Error Required(std::string_view name, std::string_view in) {
  return lib::Error::Make<ValidationFailure>(kCodeRequired, std::string(name), std::string(in),
                                             lib::format::Sprintf("%s in %s is required", name, in));
}

lib::Error TooShort(std::string_view name, std::string_view in, int64_t min) {
  return lib::Error::Make<ValidationFailure>(
      kCodeTooShort, std::string(name), std::string(in),
      lib::format::Sprintf("%s in %s should be at least %d chars long", name, in, min));
}

lib::Error EnumFail(std::string_view name, std::string_view in, const std::vector<std::string>& allowed) {
  // Values are joined by single spaces: "a" and "b" give "[a b]", and an empty list gives "[]".
  std::string list = "[";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) list += " ";
    list += allowed[i];
  }
  list += "]";
  return lib::Error::Make<ValidationFailure>(kCodeEnumFail, std::string(name), std::string(in),
                                             lib::format::Sprintf("%s in %s should be one of %v", name, in, list));
}

lib::Error TooFewItems(std::string_view name, std::string_view in, int64_t min) {
  return lib::Error::Make<ValidationFailure>(
      kCodeTooFewItems, std::string(name), std::string(in),
      lib::format::Sprintf("%s in %s should have at least %d items", name, in, min));
}

lib::Error CompositeValidation(std::vector<lib::Error> failures) {
  if (failures.empty()) return {};
  return lib::Error::Make<CompositeFailure>(std::move(failures));
}

lib::Error WithNamePrefix(const lib::Error& failure, std::string_view prefix) {
  if (!failure) return failure;
  const lib::errors::Failure* f = failure.failure();
  if (const auto* v = dynamic_cast<const ValidationFailure*>(f)) {
    // With prefix "spec", the name "id" becomes "spec.id" and "id in body is required" becomes
    // "spec.id in body is required"; code and place stay.
    const std::string p = std::string(prefix) + ".";
    return lib::Error::Make<ValidationFailure>(v->Code(), p + v->Name(), v->In(), p + v->Message());
  }
  if (const auto* c = dynamic_cast<const CompositeFailure*>(f)) {
    std::vector<lib::Error> members;
    members.reserve(c->Members().size());
    // The recursion reaches lists inside lists; the heading stays unprefixed, since it names no
    // value.
    for (const lib::Error& m : c->Members()) members.push_back(WithNamePrefix(m, prefix));
    return lib::Error::Make<CompositeFailure>(std::move(members), c->Code(), c->ListMessage());
  }
  // Failures of another kind pass through unchanged.
  return failure;
}

}  // namespace models
