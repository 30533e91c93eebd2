/*
 * Tests the permission check through its public functions: a table of grants and refusals, the
 * number of cache lookups, the debug entry and concurrent use, followed by tenant names and
 * capabilities. Log output is captured through the context given to Check, so each test sees only
 * its own entries. The regular-expression cache and the logging switch, however, belong to the
 * whole process and keep their state from one test to the next.
 */
#include "lib/tavrin/identity/authz/authz.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/tavrin/utils/regexpx/regexpx.h"
#include "testing/log_capture.h"

namespace lib::tavrin::identity::authz {
namespace {

namespace regexpx = lib::tavrin::utils::regexpx;
using Perms = std::vector<std::string>;

// Each row follows from the expression its permission turns into. "ambry.*" becomes "^ambry\..*$",
// which matches "ambry.a.b" but not "ambry", as the dot is required; "ambry.testCollection*" has
// no such dot and also matches the bare name.
TEST(CheckTest, Table) {
  // Malformed because the tenant grammar has no star; the rule is dropped and the result is a
  // plain refusal.
  const std::string star3 = "*:*:*";
  struct Case {
    const char* name;
    std::string scope, resource;
    Perms permissions;
    const Error* want;  // nullptr: granted
  } cases[] = {
      {"system wildcard grants", "ambry.records.read", "system:ambry.x", {"system:*:*"}, nullptr},
      {"three stars are malformed", "ambry.records.read", "t1:ambry.x", {star3}, &ErrNotAuthorized()},
      {"star crosses dots", "ambry.records.read", "t1:ambry.a.b", {"t1:ambry.*:ambry.records.read"}, nullptr},
      {"star after a required dot", "ambry.records.read", "t1:ambry", {"t1:ambry.*:ambry.records.read"},
       &ErrNotAuthorized()},
      {"other scope", "ambry.records.update", "t1:ambry.users", {"t1:ambry.*:ambry.records.read"},
       &ErrNotAuthorized()},
      {"star matches nothing", "ambry.records.read", "t1:ambry.testCollection",
       {"t1:ambry.testCollection*:ambry.records.read"}, nullptr},
      {"star matches a run", "ambry.records.read", "t1:ambry.testCollection.x",
       {"t1:ambry.testCollection*:ambry.records.read"}, nullptr},
      {"plus is literal", "a.b", "t1:ambry.a+b", {"t1:ambry.a+b:*"}, nullptr},
      {"plus is not repetition", "a.b", "t1:ambry.aab", {"t1:ambry.a+b:*"}, &ErrNotAuthorized()},
      {"one-segment scope", "read", "t1:ambry.x", {"t1:*:*"}, &ErrBadScope()},
      {"star scope", "*.read", "t1:ambry.x", {"t1:*:*"}, nullptr},
      {"trailing star scope", "ambry.*", "t1:ambry.x", {"t1:*:ambry.*"}, nullptr},
      {"resource with two colons", "a.b", "t1:ambry:x", {"t1:*:*"}, &ErrBadResource()},
      {"one-character tenant", "a.b", "t:ambry.x", {"t:*:*"}, &ErrBadResource()},
      {"bad scope wins over bad resource", "read", "t:x:y", {}, &ErrBadScope()},
      {"no permissions", "a.b", "t1:ambry.x", {}, &ErrNotAuthorized()},
      {"qualified permission never grants", "ambry.records.read", "t1:ambry.c",
       {"t1:ambry.c:ambry.records.read?owner=me"}, &ErrNotAuthorized()},
      {"empty qualifier list is malformed", "ambry.records.read", "t1:ambry.c", {"t1:ambry.c:ambry.records.read?"},
       &ErrNotAuthorized()},
      {"repeated qualifier is malformed", "a.b", "t1:x", {"t1:x:a.b?o=1&o=2"}, &ErrNotAuthorized()},
      {"tenant is exact", "a.b", "t10:x", {"t1:*:*"}, &ErrNotAuthorized()},
      {"malformed ones are skipped", "a.b", "t1:x", {"bad", "t1:x:a.b:c", "t1:x:a.b"}, nullptr},
      {"final line feed does not match", "a.b\n", "t1:x", {"t1:*:*"}, &ErrBadScope()},
  };
  ambry::testing::LogCapture log;
  for (const Case& c : cases) {
    Error got = Check(log.context(), c.scope, c.resource, c.permissions);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name << ": " << got.Message();
    } else {
      // Compares with the shared error object, so a refusal for the wrong reason fails too.
      EXPECT_TRUE(got.Is(*c.want)) << c.name << ": " << got.Message();
    }
  }
  EXPECT_EQ(ErrNotAuthorized().Message(), "Not Authorized");
  // Only invalid input is logged under this message: three rows with a bad scope and two with a
  // bad resource. Refusals for want of a permission are not.
  EXPECT_EQ(log.count("Check access failed"), 5u);
}

TEST(CheckTest, RepeatedPermissionsCostLookupsOnly) {
  regexpx::RegexpCache& cache = regexpx::Default();
  ambry::testing::LogCapture log;
  // The second permission is the one that grants, but both are parsed before any rule is tried, so
  // both count in the lookups below.
  const Perms perms{"t7:ambry.fresh-a:ambry.records.read", "t7:ambry.fresh-b:ambry.records.read"};
  ASSERT_FALSE(Check(log.context(), "ambry.records.read", "t7:ambry.fresh-b", perms));  // warms the grammar too
  // Earlier tests have used the same cache, so only differences from these readings mean anything.
  const double misses = cache.Misses(), hits = cache.Hits();
  ASSERT_FALSE(Check(log.context(), "ambry.records.read", "t7:ambry.fresh-b", perms));
  EXPECT_EQ(cache.Misses(), misses);
  // The first call left all patterns in the cache. The second looks up a resource and a scope
  // pattern for each of two permissions, which makes 4 hits and no miss.
  EXPECT_EQ(cache.Hits(), hits + 4) << "two patterns per permission";
  const Perms other{"t7:ambry.brand-new:ambry.records.read"};
  EXPECT_TRUE(Check(log.context(), "ambry.records.read", "t7:ambry.fresh-b", other).Is(ErrNotAuthorized()));
  // Only the resource pattern of the new permission is unknown; its scope text is the same as
  // before.
  EXPECT_EQ(cache.Misses(), misses + 1) << "the scope's pattern is shared";
}

TEST(CheckTest, DebugEntryOnceEnabled) {
  ambry::testing::LogCapture log;
  ASSERT_FALSE(Check(log.context(), "a.b", "t1:x", {"t1:x:a.b"}));
  // Holds only while nothing in this process has called EnableLogging before. There is no call to
  // switch it off again, so tests that run later have it on.
  EXPECT_EQ(log.count("Access check"), 0u);
  EnableLogging();
  ASSERT_FALSE(Check(log.context(), "a.b", "t1:x", {"t1:x:a.b"}));
  ASSERT_TRUE(Check(log.context(), "a.b", "t1:y", {"t1:x:a.b"}));
  auto entries = log.withMessage("Access check");
  // Both calls after the switch are recorded, the grant and the refusal, in the order they were
  // made.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].Find("permitted")->as_bool());
  EXPECT_EQ(entries[0].Find("error")->as_string(), "");
  EXPECT_FALSE(entries[1].Find("permitted")->as_bool());
  EXPECT_EQ(entries[1].Find("error")->as_string(), "Not Authorized");
}

TEST(CheckTest, ConcurrentCallersShareTheCache) {
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &granted] {
      lib::Context ctx;
      for (int i = 0; i < 200; ++i) {
        // The thread number shifts the first pattern, so threads ask for the same 30 patterns at
        // different moments and mix hits with misses. That permission never grants; the second one
        // does, for each of the resources shared0 to shared6.
        const Perms perms{"t1:ambry.c" + std::to_string((t + i) % 30) + ":a.b", "t1:ambry.shared*:a.*"};
        if (!Check(ctx, "a.b", "t1:ambry.shared" + std::to_string(i % 7), perms)) ++granted;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Check returns an empty error on a grant, so every call must have counted: 8 threads with 200
  // calls each make 1600.
  EXPECT_EQ(granted.load(), 8 * 200);
}

TEST(TenantNameTest, Grammar) {
  for (const char* ok : {"t1", "acme", "a-b", "system", "servicesns-x"}) EXPECT_TRUE(IsValidTenantName(ok)) << ok;
  // The last name has 26 letters, 10 digits and an "x", 37 characters in all and one over the
  // limit. "a" fails because the first and last characters must be two separate ones.
  for (const char* bad : {"", "a", "-ab", "ab-", "Acme", "a_b", "a.b", "servicesNS",
                          "abcdefghijklmnopqrstuvwxyz0123456789x"}) {
    EXPECT_FALSE(IsValidTenantName(bad)) << bad;
  }
  // The longest name accepted: 1 + 34 + 1 characters.
  EXPECT_TRUE(IsValidTenantName(std::string(36, 'a')));
  EXPECT_EQ(Resource("t1", "ambry.x"), "t1:ambry.x");
}

TEST(EvaluateCapabilitiesTest, ExactMatchesAllow) {
  // "X" differs from the held "x" by case alone and is denied; the repeated "x" gets a status of
  // its own, in the order requested.
  auto got = EvaluateCapabilities({{lib::json::Value(), {"x", "X", "x"}}}, {"x"});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].EvalResponse.size(), 3u);
  EXPECT_EQ(got[0].EvalResponse[0].Status, "allow");
  EXPECT_EQ(got[0].EvalResponse[1].Status, "deny");
  EXPECT_EQ(got[0].EvalResponse[2].Status, "allow");
  // No requests give no responses, whatever the user holds.
  EXPECT_TRUE(EvaluateCapabilities({}, {"x"}).empty());
}

}  // namespace
}  // namespace lib::tavrin::identity::authz
