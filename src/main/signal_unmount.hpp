// Ends the program on SIGINT, SIGTERM, SIGHUP or SIGQUIT: a lazy unmount, then an immediate
// exit with 128 plus the signal number. Nothing is awaited: dirty open files are not uploaded.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace vorn::main {

struct SignalExit {
  const char* name;
  int status;
};

// The name printed and the status exited with for one of the four signals.
SignalExit signal_exit(int signal_number);

// Creates the signal set for the four signals on `executor`; from then on only the task below
// reacts to them.
std::unique_ptr<boost::asio::signal_set> make_unmount_signals(const boost::asio::any_io_executor& executor);

// Waits for the first signal, detaches the mount at `canonical_mountpoint`, and exits.
boost::asio::awaitable<void> unmount_on_signal(std::unique_ptr<boost::asio::signal_set> signals,
                                               std::string canonical_mountpoint);

}  // namespace vorn::main
