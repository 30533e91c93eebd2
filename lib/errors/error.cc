#include "lib/errors/error.h"

namespace lib::errors {

std::string WrappedFailure::Message() const {
  std::string out = text_;
  out += ": ";
  out += cause_.Message();
  return out;
}

}  // namespace lib::errors
