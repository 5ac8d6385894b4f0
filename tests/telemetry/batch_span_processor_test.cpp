#include "telemetry/batch_span_processor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/telemetry_subscriber.hpp"
#include "tracing/capture.hpp"
#include "tracing/dispatch.hpp"
#include "tracing/span.hpp"

namespace vorn::telemetry {
namespace {

using namespace std::chrono_literals;

// Records the span names of every batch; can hold an export until released, or fail it. Like
// a real exporter, its shutdown cancels an export that is held and refuses later ones, and a
// held export gives up at its own deadline.
class ScriptedExporter final : public SpanExporter {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> batches;
    bool hold = false;        // exports wait while set
    bool exporting = false;   // an export is waiting on `hold`
    int held_exports = 0;     // exports that had to wait on `hold`
    std::chrono::milliseconds deadline = 1h;  // how long one export waits on `hold`
    std::string fail_with;    // non-empty: exports fail with this text
    bool shut_down = false;
  };

  explicit ScriptedExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Expected<void, std::string> export_spans(std::span<const tracing::ClosedSpan> spans) override {
    std::unique_lock lock(state_->mutex);
    if (state_->shut_down) return unexpected(std::string("exporter is shut down"));
    if (state_->hold) ++state_->held_exports;
    state_->exporting = true;
    state_->changed.notify_all();
    const bool released =
        state_->changed.wait_for(lock, state_->deadline, [&] { return !state_->hold || state_->shut_down; });
    state_->exporting = false;
    if (!released) return unexpected(std::string("deadline exceeded"));
    if (state_->shut_down) return unexpected(std::string("cancelled"));
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(std::string(s->name));
    state_->batches.push_back(std::move(names));
    if (!state_->fail_with.empty()) return unexpected(state_->fail_with);
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

tracing::ClosedSpan named(int i) {
  tracing::SpanRecord s;
  s.name = "span" + std::to_string(i);
  return tracing::SpanData::copy_of(s);
}

class BatchSpanProcessorTest : public ::testing::Test {
 protected:
  // The delay never fires within a test: only full batches, flush and shutdown export.
  std::unique_ptr<BatchSpanProcessor> make(std::size_t queue, std::size_t batch) {
    return std::make_unique<BatchSpanProcessor>(std::make_unique<ScriptedExporter>(state),
                                                BatchConfig{queue, 1h, batch, 30s});
  }
  std::vector<std::string> exported() {
    std::lock_guard lock(state->mutex);
    std::vector<std::string> all;
    for (const auto& b : state->batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  static std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("span" + std::to_string(i));
    return out;
  }
  std::shared_ptr<ScriptedExporter::State> state = std::make_shared<ScriptedExporter::State>();
};

TEST_F(BatchSpanProcessorTest, FlushExportsEverythingInOrderInBoundedBatches) {
  auto processor = make(100, 3);
  for (int i = 0; i < 7; ++i) processor->on_end(named(i));
  ASSERT_TRUE(processor->force_flush().has_value());
  EXPECT_EQ(exported(), names(0, 7));
  std::lock_guard lock(state->mutex);
  for (const auto& b : state->batches) EXPECT_LE(b.size(), 3u);
}

TEST_F(BatchSpanProcessorTest, FullQueueDropsInsteadOfWaitingForTheCollector) {
  auto processor = make(2, 1);
  {
    std::lock_guard lock(state->mutex);
    state->hold = true;
  }
  processor->on_end(named(0));  // a full batch: the worker takes it and waits in export
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->exporting; });
  }
  for (int i = 1; i < 5; ++i) processor->on_end(named(i));  // returns at once; 3 and 4 find the queue full
  EXPECT_EQ(processor->dropped_spans(), 2u);
  {
    std::lock_guard lock(state->mutex);
    state->hold = false;
  }
  state->changed.notify_all();
  ASSERT_TRUE(processor->force_flush().has_value());
  EXPECT_EQ(exported(), names(0, 3));
}

TEST_F(BatchSpanProcessorTest, ShutdownExportsTheRestThenClosesAndRefusesMore) {
  auto processor = make(100, 512);
  for (int i = 0; i < 5; ++i) processor->on_end(named(i));
  ASSERT_TRUE(processor->shutdown().has_value());
  EXPECT_EQ(exported(), names(0, 5));
  EXPECT_TRUE(state->shut_down);

  processor->on_end(named(5));
  EXPECT_EQ(exported(), names(0, 5));
  EXPECT_EQ(processor->dropped_spans(), 1u);
  auto again = processor->shutdown();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "span processor already shut down");
  EXPECT_FALSE(processor->force_flush().has_value());
}

// A collector that takes every call and never answers: the spans still queued at shutdown get
// one export time-out in all, not one per batch, and the export still waiting then is cancelled.
TEST_F(BatchSpanProcessorTest, ShutdownGivesACollectorThatNeverAnswersOneTimeoutInAll) {
  {
    std::lock_guard lock(state->mutex);
    state->hold = true;
    state->deadline = 2s;
  }
  BatchSpanProcessor processor(std::make_unique<ScriptedExporter>(state), BatchConfig{100, 1h, 2, 10ms});
  for (int i = 0; i < 6; ++i) processor.on_end(named(i));  // three batches
  ASSERT_TRUE(processor.shutdown().has_value());
  std::lock_guard lock(state->mutex);
  EXPECT_LE(state->held_exports, 1) << "every batch waited for the collector's answer";
  EXPECT_TRUE(state->shut_down);
  EXPECT_TRUE(state->batches.empty()) << "nothing was answered";
}

TEST_F(BatchSpanProcessorTest, FlushReportsAFailedExportOnlyForThatFlush) {
  auto processor = make(100, 512);
  state->fail_with = "collector said no";
  processor->on_end(named(0));
  auto failed = processor->force_flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "collector said no");

  state->fail_with.clear();
  processor->on_end(named(1));
  EXPECT_TRUE(processor->force_flush().has_value());
  EXPECT_TRUE(processor->force_flush().has_value()) << "an empty flush succeeds";
}

// Keeps what the tracing core hands over, as plain records, in the order of export.
class KeepingExporter final : public SpanExporter {
 public:
  Expected<void, std::string> export_spans(std::span<const tracing::ClosedSpan> spans) override {
    std::lock_guard lock(mutex_);
    for (const auto& s : spans) kept_.push_back(s->to_record());
    return {};
  }
  void shutdown() override {}
  std::vector<tracing::SpanRecord> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tracing::SpanRecord> kept_;
};

// Recording threads hand their records over to the export thread without a lock, and the
// records' memory goes round between them: every span must still arrive once, whole, and in
// the order its thread closed it.
TEST(BatchSpanProcessorThreads, SpansOfManyThreadsArriveOnceWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr std::int64_t kSpansPerThread = 3000;
  auto exporter = std::make_unique<KeepingExporter>();
  KeepingExporter& keeping = *exporter;
  // Small batches, so that exports run while the threads record; a queue that never drops.
  auto processor = std::make_shared<BatchSpanProcessor>(std::move(exporter), BatchConfig{1 << 20, 1h, 64, 30s});
  tracing::set_global_subscriber(
      std::make_shared<TelemetrySubscriber>(LevelFilter::info(), processor, std::unique_ptr<ConsolePrinter>()));
  auto path_of = [](std::int64_t thread, std::int64_t seq) {
    return "/thread-" + std::to_string(thread) + "/a/rather/long/directory/name/file-" + std::to_string(seq);
  };
  std::vector<std::thread> threads;
  for (std::int64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &path_of] {
      for (std::int64_t i = 0; i < kSpansPerThread; ++i) {
        auto s = tracing::span("test:many",
                               {{"thread", t}, {"seq", i}, {"path", path_of(t, i)}, {"result", tracing::empty}});
        auto entered = s.enter();
        tracing::event(tracing::Level::Info, tracing::kDefaultTarget, "step", {{"seq", i}});
        s.record("result", i * 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  tracing::set_global_subscriber(nullptr);
  ASSERT_TRUE(processor->force_flush().has_value());

  const auto kept = keeping.kept();
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kThreads * kSpansPerThread));
  std::vector<std::int64_t> next(kThreads, 0);
  for (const auto& s : kept) {
    ASSERT_EQ(s.name, "test:many");
    ASSERT_EQ(s.fields.size(), 4u);
    const auto thread = std::get<std::int64_t>(s.fields[0].value);
    const auto seq = std::get<std::int64_t>(s.fields[1].value);
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << thread;
    ASSERT_EQ(seq, next[thread]) << "thread " << thread << ": lost, repeated or out of order";
    ++next[thread];
    EXPECT_EQ(s.fields[2].value, tracing::FieldValue(path_of(thread, seq)));
    EXPECT_EQ(s.fields[3].value, tracing::FieldValue(seq * 2));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].message, "step");
    EXPECT_EQ(*tracing::find_field(s.events[0], "seq"), tracing::FieldValue(seq));
  }
  EXPECT_EQ(processor->dropped_spans(), 0u);
}

}  // namespace
}  // namespace vorn::telemetry
