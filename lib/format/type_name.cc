/*
 * Turns mangled names into readable ones through the C++ ABI's demangler.
 */
#include "lib/format/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace lib::format {

std::string Demangle(const std::string& symbol) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : symbol;
}

std::string DemangledTypeName(const std::type_info& t) { return Demangle(t.name()); }

}  // namespace lib::format
