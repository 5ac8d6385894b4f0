// Turns one message read from a descriptor into a filesystem callback (or an answer of our own:
// INIT, DESTROY, ENOSYS for unhandled opcodes, nothing for FORGET and INTERRUPT).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vorn::fuse_session {

class Channel;
class Filesystem;

void dispatch(Filesystem& fs, const std::shared_ptr<Channel>& channel,
              std::span<const std::byte> message, unsigned worker);

}  // namespace vorn::fuse_session
