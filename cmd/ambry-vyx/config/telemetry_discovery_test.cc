/*
 * Checks the option providers on a fresh Options object, and the discovery adapter against a fake
 * broker function, so no broker needs to run.
 */
#include "cmd/ambry-vyx/config/telemetry_discovery.h"

#include <gtest/gtest.h>

namespace ambry_vyx::config {
namespace {

TEST(TelemetryDiscoveryTest, TheProgramsOptionsCarryTheBrokersDiscovery) {
  lib::wendle::Options o;
  // Applies the providers in list order to one Options object; the checks below look at their
  // combined effect.
  for (const lib::wendle::OptionProvider& p : ProgramOptionProviders()) p(o);
  EXPECT_TRUE(o.ipcAddresses);
  EXPECT_FALSE(o.openTelemetryConfigured);
  EXPECT_TRUE(static_cast<bool>(o.telemetryDiscovery)) << "the switch alone must reach the collector";

  // A discovery set before is kept.
  int calls = 0;
  lib::wendle::Options own;
  own.telemetryDiscovery = [&](const lib::Context&, const lib::wendle::PluginContext&, const std::string&,
                               const std::string&) -> lib::Result<lib::wendle::telemetry::DiscoveredService> {
    ++calls;
    return lib::wendle::telemetry::DiscoveredService{};
  };
  // Calling the function afterwards shows which one is installed: calls reaches 1 only if the
  // test's own discovery was kept.
  WithBrokerTelemetryDiscovery(own);
  (void)own.telemetryDiscovery(lib::Context(), lib::wendle::PluginContext{}, "s", "v");
  EXPECT_EQ(calls, 1);
}

TEST(TelemetryDiscoveryTest, AsksTheBrokerForTheNamedServiceAndPassesItsAnswerOn) {
  // Records what the adapter passed on; joining both names with a slash also catches swapped
  // arguments.
  std::string asked;
  auto discover = brokerTelemetryDiscovery([&](const lib::Context&, const lib::wendle::PluginContext&,
                                               const std::string& sidecar, const std::string& service)
                                               -> lib::Result<lib::brokerclient::ServiceInfo> {
    asked = sidecar + "/" + service;
    // The name "down" selects the failure path, so one fake serves both halves of the test.
    if (service == "down") return lib::errors::New("broker: no such service");
    lib::brokerclient::ServiceInfo info;
    info.ServiceLocation = "127.0.0.1:4317";
    info.Transport = "tcp";
    info.Port = 4317;
    return info;
  });
  lib::Result<lib::wendle::telemetry::DiscoveredService> found =
      discover(lib::Context(), lib::wendle::PluginContext{}, "quorvel-collector", "quorvel_telemetry");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(asked, "quorvel-collector/quorvel_telemetry");
  // Transport and Location must arrive exactly as the fake set them.
  EXPECT_EQ(found->Transport, "tcp");
  EXPECT_EQ(found->Location, "127.0.0.1:4317");

  lib::Result<lib::wendle::telemetry::DiscoveredService> failed =
      discover(lib::Context(), lib::wendle::PluginContext{}, "quorvel-collector", "down");
  ASSERT_FALSE(failed.ok());
  // The broker's message must come through without added text.
  EXPECT_EQ(failed.error().Message(), "broker: no such service");
}

}  // namespace
}  // namespace ambry_vyx::config
