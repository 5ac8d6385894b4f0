// Which span is current. Every task (a coroutine chain spawned through tracing/spawn.hpp) owns
// a TaskContext; every plain thread has one of its own. While a handler of a task runs, the
// task's context is installed as the thread's active one (ContextScope), so a span entered in a
// coroutine stays current across co_await and thread hops, and two tasks never see each
// other's spans.
//
// The spans of a context's stack count as entered while the context is installed: they are
// exited when a task suspends and entered again when it resumes, which is what makes a span's
// busy time the time its task actually ran.
//
// A task's steps never overlap, but the end of one handler (after the coroutine suspended) may
// still be running on one thread while the next step already runs on another, so a context
// can be installed on two threads for a moment: it counts its installations and locks its
// stack.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tracing/span.hpp"
#include "tracing/spin_lock.hpp"

namespace vorn::tracing {

class TaskContext {
 public:
  TaskContext() = default;
  // A task that starts under `seed` (nothing when it is inert).
  explicit TaskContext(const Span& seed);
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;
  ~TaskContext();

  Span current() const { return Span(current_ref()); }

  // Called from the destructor, once the task is over and nothing of it runs any more.
  void set_on_finished(std::function<void()> on_finished) { on_finished_ = std::move(on_finished); }

  // Releases the task's spans as soon as its code is over, even though the handler that ran
  // its last step (and holds the context) may outlive it a little: the task's completion may
  // already resume its starter, which expects the task's spans closed.
  void finish() noexcept;

 private:
  friend class Span;
  friend class Entered;
  friend class ContextScope;
  friend TaskContext& active_context() noexcept;
  struct ThreadOwned {};
  explicit TaskContext(ThreadOwned) : installs_(1) {}

  friend void detail_record_event(Level, std::string_view, std::string_view, std::initializer_list<FieldArg>,
                                  const std::source_location&);
  friend Span detail_make_span(std::string_view, std::string_view, std::initializer_list<FieldArg>,
                               const std::source_location&);
  detail::SpanRef current_ref() const;
  void push(detail::SpanRef state);
  void remove(const detail::SpanState* state) noexcept;
  // A context's spans count as entered once per installation: a thread's own context is
  // installed unless a task is installed over it, a task's context while a handler of it runs.
  // One reading of the clock serves every span of both contexts, and none is taken when
  // neither has a span.
  class SharedNow {
   public:
    std::chrono::steady_clock::time_point get() noexcept {
      if (!read_) {
        now_ = std::chrono::steady_clock::now();
        read_ = true;
      }
      return now_;
    }

   private:
    std::chrono::steady_clock::time_point now_{};
    bool read_ = false;
  };
  void suspend(SharedNow& now) noexcept;
  void resume(SharedNow& now) noexcept;

  mutable detail::SpinLock lock_;
  std::vector<detail::SpanRef> stack_;
  int installs_ = 0;
  std::function<void()> on_finished_;
};

// Owns a task's context from its outermost coroutine frame; finishes it when the frame goes.
class TaskOwner {
 public:
  explicit TaskOwner(std::shared_ptr<TaskContext> context) noexcept : context_(std::move(context)) {}
  TaskOwner(TaskOwner&&) noexcept = default;
  TaskOwner& operator=(TaskOwner&&) = delete;
  ~TaskOwner() {
    if (context_) context_->finish();
  }

 private:
  std::shared_ptr<TaskContext> context_;
};

// The context that current-span queries read on this thread: the installed task's, else the
// thread's own.
TaskContext& active_context() noexcept;

// Installs `context` as the calling thread's active context until the scope ends.
class ContextScope {
 public:
  explicit ContextScope(TaskContext* context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  TaskContext* previous_active_;  // nullptr when the thread's own context was active
  TaskContext* previous_;
  TaskContext* installed_;
};

}  // namespace vorn::tracing
