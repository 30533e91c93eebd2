// A sidecar for the runtime's process tests. The bootstrap's settings choose
// what Run does: "run" is "return" (at once), "fail", "after_cancel" (return
// "delay_s" seconds after the cancellation) or "never" (ignore it); "health"
// and "message" are what the health check reports. With the argument
// "--updates" it also takes settings and token updates.
#include <iostream>
#include <mutex>
#include <thread>

#include "lib/errors/error.h"
#include "lib/observability/logging/logger.h"
#include "lib/wendle/plugin.h"
#include "lib/wendle/sidecar_main.h"
#include "lib/wendle/signal_hub.h"

namespace {

using lib::wendle::PluginContext;
using lib::wendle::RuntimeStatus;

std::string text(const lib::json::Value& settings, std::string_view key) {
  const lib::json::Value* v = settings.is_object() ? settings.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

class TestPlugin : public lib::wendle::Plugin, public lib::wendle::HealthCheckWithStatus {
 public:
  lib::Error Run(const lib::Context& ctx, PluginContext pc) override {
    {
      std::lock_guard lock(mu_);
      settings_ = pc.Settings;
    }
    const std::string run = text(pc.Settings, "run");
    if (run == "fail") return lib::errors::New("plugin failed on purpose");
    if (run == "return") return lib::Error();
    const lib::json::Value* delay = pc.Settings.Find("delay_s");
    const int seconds = delay != nullptr && delay->AsInt64() ? static_cast<int>(*delay->AsInt64()) : 0;
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    if (run == "never") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return lib::Error();
  }

  lib::Error CheckHealth(const lib::Context&, RuntimeStatus& status) override {
    std::lock_guard lock(mu_);
    status.HealthStatus = settings_.is_null() ? "starting" : text(settings_, "health");
    status.Message = text(settings_, "message");
    return lib::Error();
  }

 protected:
  std::mutex mu_;
  lib::json::Value settings_;  // guarded by mu_
};

class UpdatingPlugin : public TestPlugin, public lib::wendle::SettingsUpdater, public lib::wendle::TokenUpdater {
 public:
  lib::Error UpdateSettings(const lib::Context&, const lib::wendle::PackageSettings& s) override {
    std::lock_guard lock(mu_);
    settings_ = s.Settings;
    return lib::Error();
  }
  lib::Error UpdateToken(const lib::Context&, const lib::wendle::Token&) override { return lib::Error(); }
};

}  // namespace

int main(int argc, char** argv) {
  lib::wendle::BlockStopSignals();
  lib::observability::logging::SetGlobalLogger(lib::observability::logging::NewWithOutput("test-plugin", std::cerr));
  const bool updates = argc > 1 && std::string_view(argv[1]) == "--updates";
  std::shared_ptr<lib::wendle::Plugin> plugin =
      updates ? std::make_shared<UpdatingPlugin>() : std::make_shared<TestPlugin>();
  lib::wendle::Main(std::move(plugin), {lib::wendle::WithIPCAddresses});
}
