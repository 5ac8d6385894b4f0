// Which failures of accept end the serving loop: only the listener's own. Linux hands pending
// network errors of the connection being accepted back as accept's result, and a lack of
// descriptors or memory passes.
#include "nfs/server/accept_failure.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace vorn::nfs_server {
namespace {

TEST(AcceptFailure, OnlyTheListenersOwnFailuresStopServing) {
  struct Case {
    int error;
    AcceptFailure action;
  };
  const Case cases[] = {
      // The connection being accepted failed; the next one may be fine.
      {ECONNABORTED, AcceptFailure::retry_now},
      {ENETDOWN, AcceptFailure::retry_now},
      {EPROTO, AcceptFailure::retry_now},
      {ENOPROTOOPT, AcceptFailure::retry_now},
      {EHOSTDOWN, AcceptFailure::retry_now},
      {ENONET, AcceptFailure::retry_now},
      {EHOSTUNREACH, AcceptFailure::retry_now},
      {EOPNOTSUPP, AcceptFailure::retry_now},
      {ENETUNREACH, AcceptFailure::retry_now},
      {EPERM, AcceptFailure::retry_now},  // a firewall rule refused it
      // Out of descriptors or memory: the connection waits in the queue.
      {EMFILE, AcceptFailure::pause},
      {ENFILE, AcceptFailure::pause},
      {ENOBUFS, AcceptFailure::pause},
      {ENOMEM, AcceptFailure::pause},
      // The listener is broken.
      {EBADF, AcceptFailure::stop},
      {EINVAL, AcceptFailure::stop},
      {ENOTSOCK, AcceptFailure::stop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    EXPECT_EQ(classify_accept_failure(boost::system::error_code(c.error, boost::system::system_category())),
              c.action);
  }
  EXPECT_EQ(classify_accept_failure(boost::asio::error::connection_aborted), AcceptFailure::retry_now);
  EXPECT_EQ(classify_accept_failure(boost::asio::error::operation_aborted), AcceptFailure::stop);
}

}  // namespace
}  // namespace vorn::nfs_server
