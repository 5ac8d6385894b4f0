#include "telemetry/batch_span_processor.hpp"

#include <vector>

namespace vorn::telemetry {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)), config_(config), worker_([this] { run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() { (void)shutdown(); }

void BatchSpanProcessor::on_end(tracing::SpanRecord span) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= config_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= config_.max_export_batch_size) {
    lock.unlock();
    wake_worker_.notify_one();
  }
}

std::uint64_t BatchSpanProcessor::dropped_spans() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BatchSpanProcessor::export_batch(std::unique_lock<std::mutex>& lock) {
  std::size_t n = std::min(queue_.size(), config_.max_export_batch_size);
  std::vector<tracing::SpanRecord> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  auto result = exporter_->export_spans(batch);
  lock.lock();
  // Export failures after start-up never reach the program; a flush in progress reports them.
  if (!result && flush_requested_ > flush_done_ && !flush_error_) flush_error_ = result.error();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  while (true) {
    wake_worker_.wait_until(lock, deadline, [&] {
      return stopping_ || flush_requested_ > flush_done_ || queue_.size() >= config_.max_export_batch_size;
    });
    bool timer = std::chrono::steady_clock::now() >= deadline;
    bool drain = timer || stopping_ || flush_requested_ > flush_done_;
    // A flush ticket taken now covers every span queued before it.
    std::uint64_t ticket = flush_requested_;
    while (!queue_.empty() && (drain || queue_.size() >= config_.max_export_batch_size)) export_batch(lock);
    if (ticket > flush_done_) {
      flush_done_ = ticket;
      flushed_.notify_all();
    }
    if (stopping_ && queue_.empty()) break;
    if (timer) deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  }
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
    std::lock_guard lock(mutex_);
    if (stopping_) return unexpected(std::string("span processor already shut down"));
    stopping_ = true;
  }
  wake_worker_.notify_one();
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
