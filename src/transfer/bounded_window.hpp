// Runs the numbered pieces of one transfer (download ranges, upload parts) with at most a fixed
// number in flight, started in ascending order. Each piece is a task of its own (its own span
// context) on its own strand, so it can be cancelled safely from here. The first failure ends
// the run: the pieces still in flight are cancelled and joined before the failure is reported,
// so nothing of the transfer outlives the call.
//
// A piece's first steps never run inside the window's own turn: an upload part begins with a
// blocking read of its first piece, and run inline those reads would follow one another while
// the window could neither start the next piece nor take a finished one.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/expected.hpp"
#include "async/notifier.hpp"
#include "tracing/spawn.hpp"
#include "tracing/traced_executor.hpp"

namespace vorn::transfer {

// True once the piece running this coroutine has been cancelled by its window: its failures
// are then the window's doing and are not reported.
inline boost::asio::awaitable<bool> piece_abandoned() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

namespace detail {

template <class T>
struct WindowInbox {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, Expected<T, Errno>>> finished;
  async::Notifier arrived;

  void deliver(std::uint64_t index, Expected<T, Errno> result) {
    {
      std::lock_guard lock(mutex);
      finished.emplace_back(index, std::move(result));
    }
    arrived.notify_all();
  }
};

// Runs `piece` after a turn of the executor it was started on, so that starting it returns at
// once.
template <class T>
boost::asio::awaitable<T> after_a_turn(boost::asio::awaitable<T> piece) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return co_await std::move(piece);
}

}  // namespace detail

// Runs `start(i)` for i in [0, count), at most `max_in_flight` at once. `on_success(i, value)`
// runs in this coroutine, in completion order. A piece that throws counts as failed with EIO.
template <class T, class Start, class OnSuccess>
boost::asio::awaitable<Expected<void, Errno>> run_bounded_window(std::uint64_t count, std::size_t max_in_flight,
                                                                 Start start, OnSuccess on_success) {
  using Signal = boost::asio::cancellation_signal;
  struct Running {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<Signal> cancel;
  };

  const auto runtime = tracing::runtime_executor(co_await boost::asio::this_coro::executor);
  auto inbox = std::make_shared<detail::WindowInbox<T>>();
  std::map<std::uint64_t, Running> running;
  std::uint64_t next = 0;

  auto launch = [&](std::uint64_t index) {
    Running piece{boost::asio::make_strand(runtime), std::make_shared<Signal>()};
    // The handler keeps the signal alive until the piece is over, since the piece's slot
    // refers to it.
    tracing::spawn(piece.strand, detail::after_a_turn(start(index)),
                   boost::asio::bind_cancellation_slot(
                       piece.cancel->slot(), [inbox, index, keep = piece.cancel](std::exception_ptr error,
                                                                                  Expected<T, Errno> result) {
                         if (error) result = unexpected(EIO);
                         inbox->deliver(index, std::move(result));
                       }));
    running.emplace(index, std::move(piece));
  };

  while (next < count && running.size() < max_in_flight) launch(next++);

  std::optional<Errno> failure;
  while (!running.empty()) {
    auto waiter = inbox->arrived.prepare();
    std::deque<std::pair<std::uint64_t, Expected<T, Errno>>> batch;
    {
      std::lock_guard lock(inbox->mutex);
      batch.swap(inbox->finished);
    }
    if (batch.empty()) {
      co_await waiter.wait();
      continue;
    }
    for (auto& [index, result] : batch) {
      running.erase(index);
      if (failure) continue;  // draining the cancelled pieces
      if (!result) {
        failure = result.error();
        // Emitted on each piece's own strand, where its operations run.
        for (auto& [other, piece] : running) {
          boost::asio::post(piece.strand, [cancel = piece.cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
        }
        continue;
      }
      on_success(index, std::move(*result));
      if (next < count) launch(next++);
    }
  }
  if (failure) co_return unexpected(*failure);
  co_return Expected<void, Errno>{};
}

}  // namespace vorn::transfer
