#include "nfs/server/accept_failure.hpp"

#include <cerrno>

namespace vorn::nfs_server {

AcceptFailure classify_accept_failure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::stop;
  switch (ec.value()) {
    // Linux hands network errors already pending on the new connection back as accept's own
    // (see accept(2)); EPERM is a firewall rule refusing it.
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return AcceptFailure::retry_now;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::pause;
    default:
      return AcceptFailure::stop;
  }
}

}  // namespace vorn::nfs_server
