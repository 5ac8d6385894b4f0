/*
 * Turns the four stop signals into a detach of the mount and an immediate exit.
 * make_unmount_signals builds the signal set, or returns a failure string in place of an
 * exception. unmount_on_signal then takes ownership of the set and the mount, waits once, and
 * exits with the status that signal_exit picks.
 */
#include "main/signal_unmount.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/os_error.hpp"
#include "tracing/operator_line.hpp"

namespace vorn::main {

SignalExit signal_exit(int signal_number) {
  switch (signal_number) {
    case SIGINT: return {"SIGINT", 130};
    case SIGTERM: return {"SIGTERM", 143};
    case SIGHUP: return {"SIGHUP", 129};
    case SIGQUIT: return {"SIGQUIT", 131};
    // Any other signal gets the same 128-plus rule without a name, so signal 10 exits with 138; on
    // Linux the four named cases match it too, as SIGINT 2 gives 130.
    default: return {"signal", 128 + signal_number};
  }
}

Expected<std::unique_ptr<boost::asio::signal_set>, std::string> make_signal_set(
    const boost::asio::any_io_executor& executor, std::span<const int> signal_numbers) {
  // Asio reports a handler it cannot install by throwing; here that is a value.
  try {
    auto signals = std::make_unique<boost::asio::signal_set>(executor);
    for (int s : signal_numbers) {
      boost::system::error_code ec;
      signals->add(s, ec);
      // The first signal that cannot be added ends the loop, and the partly filled set is dropped
      // with its unique_ptr.
      if (ec) return unexpected("cannot handle signal " + std::to_string(s) + ": " + ec.message());
    }
    return signals;
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<std::unique_ptr<boost::asio::signal_set>, std::string> make_unmount_signals(
    const boost::asio::any_io_executor& executor) {
  static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  return make_signal_set(executor, kStopSignals);
}

boost::asio::awaitable<void> unmount_on_signal(std::unique_ptr<boost::asio::signal_set> signals,
                                               std::shared_ptr<OwnMount> own_mount) {
  // as_tuple delivers a failed wait as an error code rather than a thrown exception.
  auto [ec, signal_number] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec == boost::asio::error::operation_aborted) co_return;  // the runtime is shutting down
  const SignalExit exit = signal_exit(signal_number);
  if (auto error = own_mount->detach()) {
    tracing::print_operator_line(std::string("failed to unmount FUSE mount after ") + exit.name + ": " +
                                 os_error_text(*error));
  }
  // _Exit runs no destructors or atexit handlers, so nothing else is flushed or awaited after the
  // detach.
  std::_Exit(exit.status);
}

}  // namespace vorn::main
