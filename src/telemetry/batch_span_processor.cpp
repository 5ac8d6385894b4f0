#include "telemetry/batch_span_processor.hpp"

#include <vector>

namespace vorn::telemetry {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)), config_(config), worker_([this] { run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() { (void)shutdown(); }

void BatchSpanProcessor::on_end(tracing::ClosedSpan span) {
  if (stopping_.load(std::memory_order_acquire)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t before = queued_.fetch_add(1, std::memory_order_acq_rel);
  if (before >= config_.max_queue_size) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push(std::move(span));
  // Only the push that fills a batch wakes the worker; it looks at the count under the lock
  // before it waits, so taking the lock here is what keeps this wake-up from being lost.
  if (before + 1 == config_.max_export_batch_size) {
    { std::lock_guard lock(mutex_); }
    wake_worker_.notify_one();
  }
}

void BatchSpanProcessor::export_batch(std::unique_lock<std::mutex>& lock) {
  const std::size_t n = std::min(pending_.size(), config_.max_export_batch_size);
  std::vector<tracing::ClosedSpan> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  queued_.fetch_sub(n, std::memory_order_acq_rel);
  lock.unlock();
  auto result = exporter_->export_spans(batch);
  batch.clear();
  lock.lock();
  // Export failures after start-up never reach the program; a flush in progress reports them.
  if (!result && flush_requested_ > flush_done_ && !flush_error_) flush_error_ = result.error();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  while (true) {
    wake_worker_.wait_until(lock, deadline, [&] {
      return stopping_.load(std::memory_order_acquire) || flush_requested_ > flush_done_ || batch_ready();
    });
    const bool stopping = stopping_.load(std::memory_order_acquire);
    const bool timer = std::chrono::steady_clock::now() >= deadline;
    const bool drain = timer || stopping || flush_requested_ > flush_done_;
    // A flush ticket taken now covers every span queued before it.
    const std::uint64_t ticket = flush_requested_;
    queue_.take_all(pending_);
    while (!pending_.empty() && (drain || pending_.size() >= config_.max_export_batch_size)) {
      export_batch(lock);
      queue_.take_all(pending_);
    }
    if (ticket > flush_done_) {
      flush_done_ = ticket;
      flushed_.notify_all();
    }
    if (stopping && pending_.empty()) break;
    if (timer) deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  }
  drained_ = true;
  drained_changed_.notify_all();
}

Expected<void, std::string> BatchSpanProcessor::force_flush() {
  std::unique_lock lock(mutex_);
  if (shut_down_) return unexpected(std::string("span processor is shut down"));
  if (flush_requested_ == flush_done_) flush_error_.reset();
  std::uint64_t ticket = ++flush_requested_;
  wake_worker_.notify_one();
  bool done = flushed_.wait_for(lock, config_.export_timeout, [&] { return flush_done_ >= ticket || shut_down_; });
  if (!done) return unexpected(std::string("span processor flush timed out"));
  if (flush_error_) {
    std::string error = *flush_error_;
    if (flush_requested_ == flush_done_) flush_error_.reset();
    return unexpected(std::move(error));
  }
  return {};
}

Expected<void, std::string> BatchSpanProcessor::shutdown() {
  {
    std::unique_lock lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) return unexpected(std::string("span processor already shut down"));
    stopping_.store(true, std::memory_order_release);
    wake_worker_.notify_one();
    // The spans still queued get one export time-out in all. A collector that takes the calls
    // and never answers would otherwise hold the program's exit a whole time-out per batch.
    if (!drained_changed_.wait_for(lock, config_.export_timeout, [&] { return drained_; })) {
      lock.unlock();
      exporter_->shutdown();  // cancels the export in flight; the rest are refused at once
    }
  }
  worker_.join();
  exporter_->shutdown();
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  flushed_.notify_all();
  return {};
}

}  // namespace vorn::telemetry
