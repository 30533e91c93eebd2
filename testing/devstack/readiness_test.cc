/*
 * Replays sequences of health and ping answers through Readiness and checks the final verdict,
 * then tests Member on its own, mostly with text that isn't the wanted shape. The table covers the
 * order of states, refused and failed answers, and a ping that gets worse.
 */
#include "testing/devstack/readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ambry::testing::devstack {
namespace {

std::string health(const std::string& state) { return R"({"healthStatus":")" + state + R"(","message":""})"; }

TEST(ReadinessTest, NeedsStartingThenHealthyAndAHealthyPing) {
  // Events in order: 'h' a health answer (state), 'p' a ping answer (status, body).
  struct Event {
    char kind;
    long status;
    std::string body;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    bool ready;
  };
  const std::string ping_ok = R"({"status":"healthy"})";
  const std::string ping_down = R"({"status":"unhealthy","errorMessage":"db"})";
  // In the second case the first "healthy" has no effect, "starting" sets the first flag, the ping
  // sets its own, and the later "healthy" completes the three, so the ping may come before it.
  // Status 0 with an empty body is used for a failed call.
  const std::vector<Case> cases = {
      {"healthy before the checks start proves nothing", {{'h', 200, health("healthy")}, {'p', 200, ping_ok}}, false},
      {"starting then healthy with a healthy ping",
       {{'h', 200, health("healthy")}, {'h', 200, health("starting")}, {'p', 200, ping_ok}, {'h', 200, health("healthy")}},
       true},
      {"still starting", {{'h', 200, health("starting")}, {'p', 200, ping_ok}}, false},
      {"ping not healthy", {{'h', 200, health("starting")}, {'h', 200, health("healthy")}, {'p', 200, ping_down}}, false},
      {"ping refused", {{'h', 200, health("starting")}, {'h', 200, health("healthy")}, {'p', 401, ping_ok}}, false},
      {"last ping counts",
       {{'p', 200, ping_ok}, {'h', 200, health("starting")}, {'h', 200, health("healthy")}, {'p', 0, ""}},
       false},
      {"idle never ready", {{'h', 200, health("idle")}, {'h', 200, health("healthy")}, {'p', 200, ping_ok}}, false},
      {"waiting for the database is not healthy",
       {{'h', 200, health("starting")}, {'h', 200, health("awaiting_dependencies")}, {'p', 200, ping_ok}},
       false},
      {"a failed health call keeps what was seen",
       {{'h', 200, health("starting")}, {'h', 0, ""}, {'h', 200, health("healthy")}, {'p', 200, ping_ok}},
       true},
      {"an error answer is no state", {{'h', 200, health("starting")}, {'h', 500, health("healthy")}, {'p', 200, ping_ok}},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new object per case, because the health flags never go back to false.
    Readiness r;
    for (const Event& e : tc.events) {
      if (e.kind == 'h') {
        r.Health(e.status, e.body);
      } else {
        r.Ping(e.status, e.body);
      }
    }
    EXPECT_EQ(r.Ready(), tc.ready);
  }
}

TEST(ReadinessTest, MemberReadsOnlyTextMembersOfObjects) {
  EXPECT_EQ(Member(R"({"status":"healthy"})", "status"), "healthy");
  // A number, an array, broken JSON and an absent key give the same empty text, so a caller can't
  // tell them apart.
  EXPECT_EQ(Member(R"({"status":1})", "status"), "");
  EXPECT_EQ(Member(R"(["status"])", "status"), "");
  EXPECT_EQ(Member("not json", "status"), "");
  EXPECT_EQ(Member(R"({"other":"x"})", "status"), "");
}

}  // namespace
}  // namespace ambry::testing::devstack
