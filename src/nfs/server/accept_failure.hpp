// What the accepting loop does when accepting a connection fails: most failures belong to the
// connection being accepted or to a passing lack of resources, and only a failure of the
// listener itself ends the loop.
#pragma once

#include <boost/system/error_code.hpp>

namespace vorn::nfs_server {

enum class AcceptFailure {
  retry_now,  // the connection is lost, the listener is sound: accept the next one at once
  pause,      // out of descriptors or memory: the connection stays queued until some are freed
  stop,       // the listener itself failed
};

AcceptFailure classify_accept_failure(const boost::system::error_code& ec);

}  // namespace vorn::nfs_server
