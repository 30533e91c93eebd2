/*
 * Runs every setter and getter pair through one table, so that a pair wired to the wrong key shows
 * up as a value in another getter or as a missing one. A second test sets the same value twice
 * along a chain of contexts.
 */
#include "lib/observability/contextutils/contextutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::observability::contextutils {
namespace {

struct Accessor {
  const char* name;
  lib::Context (*with)(const lib::Context&, std::string_view);
  std::string (*from)(const lib::Context&);
};

const std::vector<Accessor>& accessors() {
  static const std::vector<Accessor> all = {
      {"component", WithComponent, ComponentFrom},
      {"client operation", WithClientOperationID, ClientOperationIDFrom},
      {"operation", WithOperationID, OperationIDFrom},
      {"request", WithRequestID, RequestIDFrom},
      {"tenant", WithTenantID, TenantIDFrom},
      {"app", WithAppID, AppIDFrom},
  };
  return all;
}

TEST(ContextValuesTest, EachValueUsesItsOwnKey) {
  for (const Accessor& set : accessors()) {
    SCOPED_TRACE(set.name);
    const lib::Context parent;
    const lib::Context ctx = set.with(parent, set.name);
    for (const Accessor& get : accessors()) {
      // Rows are told apart by address, which works because both loops walk the same static
      // vector. Only the getter in the setter's own row may return text.
      EXPECT_EQ(get.from(ctx), &get == &set ? std::string(set.name) : std::string()) << get.name;
    }
    EXPECT_EQ(set.from(parent), "");  // the parent is left unchanged
  }
}

TEST(ContextValuesTest, NearestValueWins) {
  // The inner call runs first, so "second" is set on the child that already holds "first".
  const lib::Context ctx = WithTenantID(WithTenantID(lib::Context(), "first"), "second");
  EXPECT_EQ(TenantIDFrom(ctx), "second");
}

}  // namespace
}  // namespace lib::observability::contextutils
