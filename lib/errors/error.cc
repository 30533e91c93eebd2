/*
 * Joins a wrapped failure's text and its cause's message with a colon, and names the type of an
 * error's failure.
 */
#include "lib/errors/error.h"

#include <typeinfo>

#include "lib/format/type_name.h"

namespace lib::errors {

std::string WrappedFailure::Message() const {
  std::string out = text_;
  out += ": ";
  out += cause_.Message();
  return out;
}

std::string FailureTypeName(const Error& err) {
  const Failure* f = err.failure();
  // An error without a failure gives an empty name, as there is no object to inspect.
  return f == nullptr ? std::string() : format::DemangledTypeName(typeid(*f));
}

}  // namespace lib::errors
