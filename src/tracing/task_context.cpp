#include "tracing/task_context.hpp"

#include <algorithm>

#include "tracing/span_state.hpp"

namespace vorn::tracing {
namespace {
thread_local TaskContext* t_active = nullptr;
}

TaskContext& active_context() noexcept {
  if (t_active != nullptr) return *t_active;
  thread_local TaskContext own(TaskContext::ThreadOwned{});
  return own;
}

TaskContext::TaskContext(const Span& seed) {
  if (seed.state_) stack_.push_back(seed.state_);
}

TaskContext::~TaskContext() {
  finish();
  if (on_finished_) on_finished_();
}

void TaskContext::finish() noexcept {
  std::vector<std::shared_ptr<detail::SpanState>> spans;
  {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < installs_; ++i) {
      for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) (*it)->exit();
    }
    spans.swap(stack_);
  }
  spans.clear();  // may close spans: outside the lock
}

Span TaskContext::current() const {
  std::lock_guard lock(mutex_);
  return stack_.empty() ? Span{} : Span(stack_.back());
}

void TaskContext::push(std::shared_ptr<detail::SpanState> state) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < installs_; ++i) state->enter();
  stack_.push_back(std::move(state));
}

void TaskContext::remove(const detail::SpanState* state) noexcept {
  std::shared_ptr<detail::SpanState> removed;  // released after the lock: it may close the span
  std::lock_guard lock(mutex_);
  // Searched from the top: guards of one task end in reverse order, so this is the last entry.
  auto it = std::find_if(stack_.rbegin(), stack_.rend(), [state](const auto& s) { return s.get() == state; });
  if (it == stack_.rend()) return;
  for (int i = 0; i < installs_; ++i) (*it)->exit();
  removed = std::move(*it);
  stack_.erase(std::next(it).base());
}

void TaskContext::suspend() noexcept {
  std::lock_guard lock(mutex_);
  if (installs_ == 0) return;
  --installs_;
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) (*it)->exit();
}

void TaskContext::resume() noexcept {
  std::lock_guard lock(mutex_);
  ++installs_;
  for (const auto& s : stack_) s->enter();
}

ContextScope::ContextScope(TaskContext* context) noexcept
    : previous_active_(t_active), previous_(&active_context()), installed_(context) {
  if (installed_ == previous_) {
    installed_ = nullptr;  // already current: a handler of the task run inline from another
    return;
  }
  previous_->suspend();
  installed_->resume();
  t_active = installed_;
}

ContextScope::~ContextScope() {
  if (installed_ == nullptr) return;
  installed_->suspend();
  t_active = previous_active_;
  previous_->resume();
}

}  // namespace vorn::tracing
