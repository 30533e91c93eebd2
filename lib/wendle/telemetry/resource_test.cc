/*
 * Checks, with tables of cases, how resources are merged and how they are read from the
 * environment. Each case compares the returned error as a bool and also the contents of out, since
 * a failing call still leaves a result to use.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/wendle/telemetry/export.h"

namespace lib::wendle::telemetry {
namespace {

TEST(Merge, TheWinnerOverlaysTheBase) {
  struct Case {
    const char* name;
    Resource base, winner, want;
    bool fails;
  } cases[] = {
      {"winner's values win", {"", {{"a", "1"}, {"b", "2"}}}, {"s", {{"b", "3"}, {"c", "4"}}},
       {"s", {{"a", "1"}, {"b", "3"}, {"c", "4"}}}, false},
      {"base schema kept when the winner has none", {"s1", {{"a", "1"}}}, {"", {}}, {"s1", {{"a", "1"}}}, false},
      {"two schemas conflict and the base stands", {"s1", {{"a", "1"}}}, {"s2", {{"a", "2"}}}, {"s1", {{"a", "1"}}},
       true},
  };
  for (const Case& c : cases) {
    Resource out;
    EXPECT_EQ(static_cast<bool>(Merge(c.base, c.winner, out)), c.fails) << c.name;
    // Checked on failure too: in the conflict case out must equal base, with "a" still "1".
    EXPECT_EQ(out.SchemaURL, c.want.SchemaURL) << c.name;
    // Order counts here: base's keys come first, then the keys only winner has.
    EXPECT_EQ(out.attributes, c.want.attributes) << c.name;
  }
}

TEST(ResourceFromEnvironment, ReadsAttributesAndServiceName) {
  struct Case {
    const char* attributes;
    const char* serviceName;
    Attributes want;
    bool fails;
  } cases[] = {
      {"", "", {}, false},
      {"k8s.pod=p 1,team=a%2Cb", "", {{"k8s.pod", "p 1"}, {"team", "a,b"}}, false},
      {"service.name=from-attrs", "from-name", {{"service.name", "from-name"}}, false},
      {"good=1,broken,bad=%zz", "", {{"good", "1"}}, true},
  };
  for (const Case& c : cases) {
    // Both variables are overwritten for each case, so nothing carries over from the one before;
    // an empty string reads the same as an unset variable.
    setenv("OTEL_RESOURCE_ATTRIBUTES", c.attributes, 1);
    setenv("OTEL_SERVICE_NAME", c.serviceName, 1);
    Resource r;
    EXPECT_EQ(static_cast<bool>(resourceFromEnvironment(r)), c.fails) << c.attributes;
    EXPECT_EQ(r.attributes, c.want) << c.attributes;
  }
  // Leaves the environment clear for other tests in this process.
  unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  unsetenv("OTEL_SERVICE_NAME");
}

}  // namespace
}  // namespace lib::wendle::telemetry
