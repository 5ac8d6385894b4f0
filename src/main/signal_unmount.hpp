// Ends the program on SIGINT, SIGTERM, SIGHUP or SIGQUIT: a lazy unmount, then an immediate
// exit with 128 plus the signal number. Nothing is awaited: dirty open files are not uploaded.
#pragma once

#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/expected.hpp"
#include "main/own_mount.hpp"

namespace vorn::main {

struct SignalExit {
  const char* name;
  int status;
};

// The name printed and the status exited with for one of the four signals.
SignalExit signal_exit(int signal_number);

// Creates a signal set for `signal_numbers` on `executor`; from then on only its waiter reacts
// to them. A signal whose handler cannot be installed gives the reason.
Expected<std::unique_ptr<boost::asio::signal_set>, std::string> make_signal_set(
    const boost::asio::any_io_executor& executor, std::span<const int> signal_numbers);

// The set of the four stop signals that the task below waits for.
Expected<std::unique_ptr<boost::asio::signal_set>, std::string> make_unmount_signals(
    const boost::asio::any_io_executor& executor);

// Waits for the first signal, detaches our mount if it stands, and exits.
boost::asio::awaitable<void> unmount_on_signal(std::unique_ptr<boost::asio::signal_set> signals,
                                               std::shared_ptr<OwnMount> own_mount);

}  // namespace vorn::main
