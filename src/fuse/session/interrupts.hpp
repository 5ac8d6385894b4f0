// Requests that the kernel may interrupt. The kernel sends FUSE_INTERRUPT once for a request
// whose caller got a signal while waiting, and then waits until the request is answered, even
// when the signal is SIGKILL. A request that waits on the network would keep a killed process
// alive, unkillable, for as long as the network takes. So a request registered here is answered
// EINTR at the interrupt when its caller is dying; a caller that only got a signal it handles is
// left waiting, because programs do not expect EINTR from a read of a regular file.
//
// The kernel sends no second interrupt when a caller that survived one signal is killed later, so
// the death of such a caller is looked for, now and then, until its request is answered.
//
// Either the interrupt or the request's owner answers, never both: each takes the request's
// claim first. An interrupt for a request that is not registered (never was, or answered
// already) answers nothing; the last few such are kept, because a request is registered by the
// worker that read it, and another worker may read its interrupt first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vorn::fuse_session {

class Channel;

// Whether thread `tid` has a fatal signal pending: the kernel marks every thread of a process
// that a signal kills with SIGKILL pending in its own set. False when it cannot tell.
bool caller_is_dying(uint32_t tid);

// Whether thread `tid` is exiting because a signal killed its process: its files are being
// closed, and the kernel sends no interrupt for what it waits on then. False when it cannot
// tell.
bool caller_exits_by_signal(uint32_t tid);

// The right to answer one request.
class AnswerClaim {
 public:
  // True for the first caller only.
  bool take() { return !taken_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> taken_{false};
};

class InterruptTable {
 public:
  using DyingTest = bool (*)(uint32_t tid);
  explicit InterruptTable(DyingTest dying = caller_is_dying) : dying_(dying) {}

  // `channel` is the descriptor the request came from, where its answer must go.
  void add(uint64_t unique, uint32_t pid, std::weak_ptr<Channel> channel, std::shared_ptr<AnswerClaim> claim);
  void remove(uint64_t unique);
  // The kernel's FUSE_INTERRUPT of `unique`.
  void interrupt(uint64_t unique);
  // Answers `unique` EINTR now, for a caller found gone by other means than an interrupt;
  // nothing when it is no longer registered or its owner is answering.
  void answer_interrupted(uint64_t unique);

  // Requests registered and not yet answered.
  std::size_t size() const;

 private:
  struct Entry {
    uint32_t pid = 0;
    std::weak_ptr<Channel> channel;
    std::shared_ptr<AnswerClaim> claim;
  };

  // Interrupts of requests not registered, kept for so long.
  static constexpr std::size_t kEarlyKept = 64;
  // How often the caller of an interrupted request that lives on is looked at again.
  static constexpr std::chrono::milliseconds kDeathLookInterval{50};

  void answer(uint64_t unique, const Entry& entry);
  // Answers `unique` EINTR once its caller is found dying, unless it is answered first.
  void watch(uint64_t unique, const Entry& entry);

  DyingTest dying_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::deque<uint64_t> early_;
};

}  // namespace vorn::fuse_session
