// Closed spans on their way from every recording thread to the one export thread: a stack that
// a recording thread pushes onto with a compare-exchange (no lock, no allocation: the record
// carries its own link) and the export thread empties whole, restoring the order of the pushes.
#pragma once

#include <atomic>
#include <deque>

#include "tracing/span_data.hpp"

namespace vorn::telemetry {

class ClosedSpanQueue {
 public:
  ClosedSpanQueue() = default;
  ClosedSpanQueue(const ClosedSpanQueue&) = delete;
  ClosedSpanQueue& operator=(const ClosedSpanQueue&) = delete;
  ~ClosedSpanQueue() {
    std::deque<tracing::ClosedSpan> left;
    take_all(left);
  }

  // Any thread.
  void push(tracing::ClosedSpan span) noexcept {
    tracing::SpanData* node = span.release();
    node->queue_next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(node->queue_next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // One thread at a time: appends everything pushed so far to `out`, oldest first.
  void take_all(std::deque<tracing::ClosedSpan>& out) {
    tracing::SpanData* newest = head_.exchange(nullptr, std::memory_order_acquire);
    tracing::SpanData* oldest = nullptr;
    while (newest != nullptr) {
      tracing::SpanData* next = newest->queue_next;
      newest->queue_next = oldest;
      oldest = newest;
      newest = next;
    }
    while (oldest != nullptr) {
      tracing::SpanData* next = oldest->queue_next;
      oldest->queue_next = nullptr;
      out.emplace_back(oldest);
      oldest = next;
    }
  }

 private:
  std::atomic<tracing::SpanData*> head_{nullptr};
};

}  // namespace vorn::telemetry
