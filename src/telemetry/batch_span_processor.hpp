// Gathers closed spans in a bounded queue and exports them from a thread of its own, in
// batches, when a batch is full or the delay has passed. A recording thread only pushes the
// record onto a lock-free queue and counts it; a full queue drops the span rather than wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "telemetry/closed_span_queue.hpp"
#include "telemetry/span_exporter.hpp"
#include "telemetry/span_processor.hpp"

namespace vorn::telemetry {

// The usual OpenTelemetry defaults.
struct BatchConfig {
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config = {});
  ~BatchSpanProcessor() override;  // shuts down if that has not happened yet

  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void on_end(tracing::ClosedSpan span) override;
  // Exports everything queued before the call; reports the first export failure among them.
  Expected<void, std::string> force_flush() override;
  // Exports what is still queued, closes the exporter and stops the thread. Only once. Takes
  // at most about one export time-out: the exporter is closed when that has passed, which
  // cancels the export in flight, and what is left is not exported.
  Expected<void, std::string> shutdown() override;

  std::uint64_t dropped_spans() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();
  bool batch_ready() const { return queued_.load(std::memory_order_acquire) >= config_.max_export_batch_size; }
  // Exports one batch from the front of pending_; called by the worker with the lock held.
  void export_batch(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<SpanExporter> exporter_;
  const BatchConfig config_;

  // What recording threads touch.
  ClosedSpanQueue queue_;
  std::atomic<std::size_t> queued_{0};  // in queue_ and pending_
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stopping_{false};

  // The worker's own: spans taken from queue_, oldest first.
  std::deque<tracing::ClosedSpan> pending_;

  mutable std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable flushed_;
  std::uint64_t flush_requested_ = 0;  // tickets handed out by force_flush
  std::uint64_t flush_done_ = 0;       // highest ticket whose spans have been exported
  std::optional<std::string> flush_error_;
  bool shut_down_ = false;
  bool drained_ = false;  // the worker has exported (or given up on) everything and ended
  std::condition_variable drained_changed_;

  std::thread worker_;  // last: starts after every member above exists
};

}  // namespace vorn::telemetry
