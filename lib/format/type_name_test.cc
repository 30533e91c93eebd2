/*
 * Checks type names and symbol demangling, including text that is no mangled symbol.
 */
#include "lib/format/type_name.h"

#include <gtest/gtest.h>

namespace lib::format {
namespace testtypes {
// The virtual destructor makes Base polymorphic, so typeid of a Base reference names the object's
// real type, Derived.
struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};
}  // namespace testtypes

namespace {

TEST(DemangledTypeName, NamesTheTypeWithItsNamespaces) {
  EXPECT_EQ(DemangledTypeName(typeid(int)), "int");
  const testtypes::Derived d;
  const testtypes::Base& b = d;
  EXPECT_EQ(DemangledTypeName(typeid(b)), "lib::format::testtypes::Derived");
}

TEST(Demangle, LeavesOtherTextAlone) {
  EXPECT_EQ(Demangle("_ZN3lib1fEv"), "lib::f()");
  EXPECT_EQ(Demangle("main"), "main");
  EXPECT_EQ(Demangle(""), "");
}

}  // namespace
}  // namespace lib::format
