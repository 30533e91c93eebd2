/*
 * Tests the sampler and the traceparent conversion as plain functions, then runs a provider with a
 * real processor task and an exporter that records what it receives. The first two need no
 * threads. The last shares the recorder between the task and the test, so both lock its mutex, and
 * the test waits for the first batch before going on.
 */
#include "lib/wendle/telemetry/tracer_provider.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace lib::wendle::telemetry {
namespace {

using namespace std::chrono_literals;

// Writes low big-endian into the last eight bytes, the order in which the sampler reads them. The
// leading 1 keeps the ID non-zero even when low is 0.
TraceID traceWithLow(uint64_t low) {
  TraceID id{};
  id[0] = 1;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

TEST(ParentBasedRatioSample, FollowsTheParentElseTheRatio) {
  SpanContext sampledParent{traceWithLow(1), SpanID{1}, true, true};
  SpanContext unsampledParent{traceWithLow(1), SpanID{1}, false, true};
  SpanContext invalidParent{};  // zero IDs: treated as a root
  struct Case {
    const char* name;
    double ratio;
    const SpanContext* parent;
    uint64_t low;
    bool want;
  } cases[] = {
      {"sampled parent overrides ratio 0", 0.0, &sampledParent, 0, true},
      {"unsampled parent overrides ratio 1", 1.0, &unsampledParent, 0, false},
      {"root at ratio 1", 1.0, nullptr, ~0ULL, true},
      {"root at ratio 0", 0.0, nullptr, 0, false},
      {"root below half", 0.5, nullptr, 0x7FFFFFFFFFFFFFFEULL, true},
      {"root at half", 0.5, nullptr, 0x8000000000000000ULL, false},
      {"invalid parent is a root", 0.0, &invalidParent, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParentBasedRatioSample(c.ratio, c.parent, traceWithLow(c.low)), c.want) << c.name;
  }
}

TEST(Traceparent, RoundTripsAndRefusesMalformedHeaders) {
  const std::string header = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  std::optional<SpanContext> sc = ExtractTraceparent(header);
  ASSERT_TRUE(sc.has_value());
  EXPECT_TRUE(sc->sampled);
  EXPECT_TRUE(sc->remote);
  EXPECT_EQ(InjectTraceparent(*sc), header);
  sc->sampled = false;
  EXPECT_EQ(InjectTraceparent(*sc), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  EXPECT_EQ(InjectTraceparent(SpanContext{}), "");

  const char* bad[] = {
      "00-00000000000000000000000000000000-00f067aa0ba902b7-01",  // zero trace ID
      "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",  // zero span ID
      "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",  // forbidden version
      "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",  // upper case
      "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x",  // version 00 has no more fields
      "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",   // short trace ID
      "",
  };
  for (const char* h : bad) EXPECT_FALSE(ExtractTraceparent(h).has_value()) << h;
  // A later version may be longer than 55 characters as long as a dash follows the flags.
  EXPECT_TRUE(ExtractTraceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-later").has_value());
}

// Keeps the size of each batch and the span names in order of arrival. ExportSpans runs on the
// processor's task, so the mutex guards against the test reading at the same time.
class RecordingExporter final : public SpanExporter {
 public:
  lib::Error ExportSpans(const lib::Context&, const std::vector<SpanData>& spans) override {
    std::lock_guard lock(mu);
    batches.push_back(spans.size());
    for (const SpanData& s : spans) names.push_back(s.name);
    return {};
  }
  lib::Error Shutdown(const lib::Context&) override { return {}; }
  std::mutex mu;
  std::vector<size_t> batches;     // guarded by mu
  std::vector<std::string> names;  // guarded by mu
};

TEST(TracerProvider, ExportsSampledSpansInBatchesAndFlushesOnShutdown) {
  lib::runtime::Runtime rt;
  auto exporter = std::make_shared<RecordingExporter>();
  BatchSettings batch;
  // Two ended spans fill a batch, so child and root go out without waiting for the delay.
  batch.maxExportBatchSize = 2;
  batch.scheduleDelay = std::chrono::hours(1);  // only full batches and the shutdown export
  auto resource = std::make_shared<const Resource>(Resource{"", {{"service.name", "svc"}}});
  auto provider = std::make_shared<TracerProvider>(rt, resource, 1.0, exporter, batch);

  std::unique_ptr<Span> root = provider->StartSpan("t", "root");
  std::unique_ptr<Span> child = provider->StartSpan("t", "child", &root->Context());
  EXPECT_EQ(child->Context().traceID, root->Context().traceID);
  EXPECT_NE(child->Context().spanID, root->Context().spanID);
  SpanContext unsampled = root->Context();
  unsampled.sampled = false;
  // Follows its unsampled parent despite ratio 1.0, so it never reaches the queue and doesn't
  // count towards the first batch.
  provider->StartSpan("t", "dropped", &unsampled)->End();
  child->End();
  root->End();
  root->End();  // once only
  // Waits up to about 5 seconds (1000 polls of 5 ms) for the first batch. Without this, "last"
  // could be queued and shutdown begun before the task woke, and all three spans would leave as
  // one batch of 3. The lock is released before each sleep so the exporter can record.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(exporter->mu);
      if (!exporter->batches.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  provider->StartSpan("t", "last")->End();
  // "last" alone doesn't fill a batch and the delay is an hour, so this call is what sends it.
  provider->Shutdown();
  std::lock_guard lock(exporter->mu);
  // Spans are queued as they end, not as they start, so child comes before root.
  EXPECT_EQ(exporter->names, (std::vector<std::string>{"child", "root", "last"}));
  // The full batch went out at once; the rest at shutdown.
  EXPECT_EQ(exporter->batches, (std::vector<size_t>{2, 1}));
}

}  // namespace
}  // namespace lib::wendle::telemetry
