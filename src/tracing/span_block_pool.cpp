/*
 * Recycles fixed-size SpanState blocks so that frees on one thread can feed allocations on
 * another. Each thread allocates from its to_use chain and pushes freed blocks onto its freed
 * chain. A freed chain that reaches kBlocksPerChain blocks is pushed whole onto a shared lock-free
 * ring of at most kPooledChains chains. An empty to_use chain is refilled first from the thread's
 * own freed chain, then from the ring, and otherwise the block comes from operator new. When the
 * ring is full, or the thread's chains are already destroyed, blocks go straight back to operator
 * delete.
 */
#include "tracing/span_block_pool.hpp"

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "tracing/span_state.hpp"

namespace vorn::tracing::detail {
namespace {

// Every block is exactly one SpanState; the static_assert makes plain operator new alignment
// enough for it.
constexpr std::size_t kBlockSize = sizeof(SpanState);
static_assert(alignof(SpanState) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
constexpr std::size_t kBlocksPerChain = 32;
// Being a power of two, position & (kPooledChains - 1) is position modulo 32; for example,
// position 37 maps to slot 5.
constexpr std::size_t kPooledChains = 32;  // a power of two

// A free block's own storage holds the link, so chains need no memory of their own.
struct FreeBlock {
  FreeBlock* next;
};

// An intrusive LIFO list; pop on an empty chain reads through a null head, so callers check count
// first.
struct Chain {
  FreeBlock* head = nullptr;
  std::size_t count = 0;

  void push(void* block) noexcept {
    auto* b = static_cast<FreeBlock*>(block);
    b->next = head;
    head = b;
    ++count;
  }
  void* pop() noexcept {
    FreeBlock* b = head;
    head = b->next;
    --count;
    return b;
  }
  void free_all() noexcept {
    while (head != nullptr) ::operator delete(pop());
  }
};

// A bounded multi-producer multi-consumer ring of chains: each slot carries a sequence number
// that says whether it is ready to be written or read at a given position.
class ChainRing {
 public:
  // Slot i starts with sequence i, which marks it writable by the push that claims position i.
  ChainRing() {
    for (std::size_t i = 0; i < kPooledChains; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(const Chain& chain) noexcept {
    std::size_t position = write_.load(std::memory_order_relaxed);
    Slot* slot;
    while (true) {
      slot = &slots_[position & (kPooledChains - 1)];
      const std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
      // lag 0 means the slot is free for this position; negative means it still holds a chain from
      // one lap earlier (full); positive means another writer claimed the position, so reload. The
      // signed difference survives counter wraparound.
      const auto lag = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
      if (lag == 0) {
        if (write_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (lag < 0) {
        return false;  // full
      } else {
        position = write_.load(std::memory_order_relaxed);
      }
    }
    slot->chain = chain;
    // position + 1 tells the reader of this position that the chain is there; the release orders
    // the chain copy before it.
    slot->sequence.store(position + 1, std::memory_order_release);
    return true;
  }

  bool pop(Chain& chain) noexcept {
    std::size_t position = read_.load(std::memory_order_relaxed);
    Slot* slot;
    while (true) {
      slot = &slots_[position & (kPooledChains - 1)];
      const std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
      // A reader expects sequence position + 1. For example, after a push at position 3 the
      // sequence is 4, so the pop at position 3 sees lag 0.
      const auto lag = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position + 1);
      if (lag == 0) {
        if (read_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (lag < 0) {
        return false;  // empty
      } else {
        position = read_.load(std::memory_order_relaxed);
      }
    }
    chain = slot->chain;
    // Marks the slot free for the writer one lap later; for example, slot 5 read at position 5
    // gets 37.
    slot->sequence.store(position + kPooledChains, std::memory_order_release);
    return true;
  }

 private:
  struct Slot {
    std::atomic<std::size_t> sequence;
    Chain chain;
  };
  Slot slots_[kPooledChains];
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

// Never destroyed: threads may still free spans while the process exits.
ChainRing& ring() {
  static ChainRing* instance = new ChainRing;
  return *instance;
}

void give_back(Chain& chain) noexcept {
  if (chain.count == 0) return;
  // Once pushed, the ring holds the chain's head, so resetting keeps this thread from touching
  // those blocks; if the push fails, the blocks are deleted.
  if (!ring().push(chain)) chain.free_all();
  chain = Chain{};
}

// A thread's blocks at hand: one chain to allocate from, one filling with freed blocks.
struct ThreadBlocks {
  Chain to_use;
  Chain freed;
  ~ThreadBlocks();
};

// A thread_local bool has no destructor, so it stays readable while the thread's other objects are
// torn down.
thread_local bool t_blocks_gone = false;

ThreadBlocks* thread_blocks() noexcept {
  if (t_blocks_gone) return nullptr;  // spans freed while the thread's own objects go
  thread_local ThreadBlocks blocks;
  return &blocks;
}

ThreadBlocks::~ThreadBlocks() {
  give_back(to_use);
  give_back(freed);
  // From here on thread_blocks returns nullptr, so later allocations and frees on this thread
  // bypass the destroyed chains.
  t_blocks_gone = true;
}

}  // namespace

void* allocate_span_block() {
  if (ThreadBlocks* blocks = thread_blocks()) {
    // Refill order: the local freed chain first, with no atomics, then one chain from the ring; if
    // the ring is empty, to_use stays empty and control falls through to operator new.
    if (blocks->to_use.count == 0) {
      if (blocks->freed.count != 0) {
        std::swap(blocks->to_use, blocks->freed);
      } else {
        (void)ring().pop(blocks->to_use);
      }
    }
    if (blocks->to_use.count != 0) return blocks->to_use.pop();
  }
  return ::operator new(kBlockSize);
}

void free_span_block(void* block) noexcept {
  ThreadBlocks* blocks = thread_blocks();
  if (blocks == nullptr) {
    ::operator delete(block);
    return;
  }
  blocks->freed.push(block);
  // At 32 blocks the chain goes to the ring, so the shared ring is touched once per 32 frees.
  if (blocks->freed.count == kBlocksPerChain) give_back(blocks->freed);
}

}  // namespace vorn::tracing::detail
