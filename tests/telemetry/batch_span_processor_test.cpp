#include "telemetry/batch_span_processor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::telemetry {
namespace {

using namespace std::chrono_literals;

// Records the span names of every batch; can hold an export until released, or fail it.
class ScriptedExporter final : public SpanExporter {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> batches;
    bool hold = false;        // exports wait while set
    bool exporting = false;   // an export is waiting on `hold`
    std::string fail_with;    // non-empty: exports fail with this text
    bool shut_down = false;
  };

  explicit ScriptedExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Expected<void, std::string> export_spans(std::span<const tracing::SpanRecord> spans) override {
    std::unique_lock lock(state_->mutex);
    state_->exporting = true;
    state_->changed.notify_all();
    state_->changed.wait(lock, [&] { return !state_->hold; });
    state_->exporting = false;
    std::vector<std::string> names;
    for (const auto& s : spans) names.push_back(s.name);
    state_->batches.push_back(std::move(names));
    if (!state_->fail_with.empty()) return unexpected(state_->fail_with);
    return {};
  }
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->shut_down = true;
  }

 private:
  std::shared_ptr<State> state_;
};

tracing::SpanRecord named(int i) {
  tracing::SpanRecord s;
  s.name = "span" + std::to_string(i);
  return s;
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

}  // namespace
}  // namespace vorn::telemetry
