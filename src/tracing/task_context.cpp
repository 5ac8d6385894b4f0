/*
 * Keeps each context's span stack and swaps the thread's active context. ContextScope suspends the
 * active context and resumes the new one with one shared clock reading. Every stacked span is
 * entered once per installation, so push, remove and finish enter or exit as many times as
 * installs_ counts.
 */
#include "tracing/task_context.hpp"

#include <algorithm>

#include "tracing/span_state.hpp"

namespace vorn::tracing {
namespace {
// Null while the thread's own context is active; only ContextScope sets it.
thread_local TaskContext* t_active = nullptr;
}

TaskContext& active_context() noexcept {
  if (t_active != nullptr) return *t_active;
  // Starts installed once, so a span pushed on a plain thread is entered at once.
  thread_local TaskContext own(TaskContext::ThreadOwned{});
  return own;
}

TaskContext::TaskContext(const Span& seed) {
  // An inert seed leaves the stack empty: the task starts with no current span.
  if (seed.state_) stack_.push_back(seed.state_);
}

detail::SpanRef TaskContext::current_ref() const {
  std::lock_guard lock(lock_);
  return stack_.empty() ? detail::SpanRef() : stack_.back();
}

TaskContext::~TaskContext() {
  finish();
  // Runs after finish, so run_blocking's waiter wakes only once the task's spans are released.
  if (on_finished_) on_finished_();
}

void TaskContext::finish() noexcept {
  std::vector<detail::SpanRef> spans;
  {
    std::lock_guard lock(lock_);
    if (installs_ > 0 && !stack_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      // Installed on two threads at once (installs_ 2), every span is exited twice.
      for (int i = 0; i < installs_; ++i) {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) (*it)->exit(now);
      }
    }
    spans.swap(stack_);
  }
  spans.clear();  // may close spans: outside the lock
}

void TaskContext::push(detail::SpanRef state) {
  std::lock_guard lock(lock_);
  if (installs_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    // Entered as often as the spans already stacked, keeping enters and exits balanced.
    for (int i = 0; i < installs_; ++i) state->enter(now);
  }
  stack_.push_back(std::move(state));
}

void TaskContext::remove(const detail::SpanState* state) noexcept {
  detail::SpanRef removed;  // released after the lock: it may close the span
  std::lock_guard lock(lock_);
  // Searched from the top: guards of one task end in reverse order, so this is the last entry.
  auto it = std::find_if(stack_.rbegin(), stack_.rend(), [state](const auto& s) { return s.get() == state; });
  if (it == stack_.rend()) return;
  if (installs_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < installs_; ++i) (*it)->exit(now);
  }
  removed = std::move(*it);
  // std::next(it).base() is the forward iterator to the element that it points at.
  stack_.erase(std::next(it).base());
}

void TaskContext::suspend(SharedNow& now) noexcept {
  std::lock_guard lock(lock_);
  // Not installed means nothing is entered, so installs_ never goes below zero.
  if (installs_ == 0) return;
  --installs_;
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) (*it)->exit(now.get());
}

void TaskContext::resume(SharedNow& now) noexcept {
  std::lock_guard lock(lock_);
  ++installs_;
  for (const auto& s : stack_) s->enter(now.get());
}

ContextScope::ContextScope(TaskContext* context) noexcept
    : previous_active_(t_active), previous_(&active_context()), installed_(context) {
  if (installed_ == previous_) {
    installed_ = nullptr;  // already current: a handler of the task run inline from another
    return;
  }
  TaskContext::SharedNow now;
  previous_->suspend(now);
  installed_->resume(now);
  t_active = installed_;
}

ContextScope::~ContextScope() {
  if (installed_ == nullptr) return;
  TaskContext::SharedNow now;
  installed_->suspend(now);
  // Restores null rather than previous_, so active_context falls back to the thread's own context.
  t_active = previous_active_;
  previous_->resume(now);
}

}  // namespace vorn::tracing
