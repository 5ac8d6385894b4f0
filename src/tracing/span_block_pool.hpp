// Memory for live spans. A span is usually created on one thread and freed on the export
// thread; through malloc that pattern makes the allocating thread's heap shrink and grow again
// all the time. Freed blocks instead go back to a small pool, in chains, and are handed out
// again from there: a thread takes or gives a whole chain through a lock-free ring, so the
// shared part is touched once per chain, not once per span. The pool keeps a bounded number of
// chains; what does not fit goes back to malloc.
#pragma once

#include <cstddef>

namespace vorn::tracing::detail {

// Blocks of the size and alignment of a SpanState.
void* allocate_span_block();
void free_span_block(void* block) noexcept;

}  // namespace vorn::tracing::detail
