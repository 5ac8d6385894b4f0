#include "fs/open_handle.hpp"

#include <cerrno>

#include "fs/fs_state.hpp"
#include "tracing/span.hpp"

namespace vorn::fs {

namespace {

void report_no_handle(std::uint64_t fh) {
  tracing::event(tracing::Level::Warn, tracing::kDefaultTarget, "no open handle for file handle", {{"fh", fh}});
}

}  // namespace

void OpenHandle::end_operation() {
  if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) idle.notify_all();
}

boost::asio::awaitable<Expected<CountedHandle, Errno>> lookup_open_handle(FsState& state, std::uint64_t fh) {
  auto table = co_await state.cache.read();
  auto found = table->file_handles.find(fh);
  if (found == table->file_handles.end()) {
    report_no_handle(fh);
    co_return unexpected(EBADF);
  }
  const std::shared_ptr<OpenHandle>& handle = found->second;
  if (handle->closed.load(std::memory_order_acquire)) co_return unexpected(EBADF);
  handle->in_flight.fetch_add(1, std::memory_order_acq_rel);
  // Release may have closed it between the two looks; then back out, waking release if this
  // was the last count it waits for.
  if (handle->closed.load(std::memory_order_acquire)) {
    handle->end_operation();
    co_return unexpected(EBADF);
  }
  co_return CountedHandle{handle->session, fh, InFlightGuard(handle)};
}

boost::asio::awaitable<Expected<std::shared_ptr<SessionLock>, Errno>> session_for_handle(FsState& state,
                                                                                         std::uint64_t fh) {
  auto span = tracing::span("fs:session_for_handle", {{"fh", fh}});
  auto entered = span.enter();
  auto table = co_await state.cache.read();
  auto found = table->file_handles.find(fh);
  if (found == table->file_handles.end()) {
    report_no_handle(fh);
    co_return unexpected(EBADF);
  }
  co_return found->second->session;
}

}  // namespace vorn::fs
