// The pipe through which a channel splices its large READ replies. The reply's header is written
// into the pipe, the file's pages are spliced in behind it by reference, and the whole message
// goes on to the device in one splice, so the bytes are copied once (into the reader's pages)
// rather than twice (a pread into our buffer, then a writev that pins that buffer page by page).
//
// A channel's replies may be sent from any thread, so a reply uses the pipe only when no other
// one holds it, and the pipe is empty again whenever a hold ends, whatever happened meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/owned_fd.hpp"
#include "fuse/session/abi.hpp"

namespace vorn::fuse_session {

// 1 MiB: one slot for the header and one for each page of the file that a reply's bytes touch.
inline constexpr size_t kReplyPipeSlots = 256;

// Smaller replies are written: their three calls cost more than the copy that splicing saves.
inline constexpr uint32_t kSmallestSplicedReply = 64 * 1024;

class ReplyPipe {
 public:
  // A pipe of kReplyPipeSlots pages; null when the system gives no pipe of that size.
  static std::unique_ptr<ReplyPipe> open();

  ReplyPipe(const ReplyPipe&) = delete;
  ReplyPipe& operator=(const ReplyPipe&) = delete;

  // The pipe held for one reply; the hold ends with the object.
  class Hold {
   public:
    // Sends `header` and then `count` bytes of `fd` at `offset` to `device` as one message.
    // False when the device has not taken it: the slots would not fit, `fd` gave fewer bytes,
    // or a call failed. The caller then writes the reply instead: either nothing reached the
    // device, or the device ended the request itself and a second answer finds it gone. A
    // request the kernel dropped (ENOENT) or a session that has gone (ENODEV) counts as
    // answered, as for a written reply.
    bool send(int device, const abi::OutHeader& header, int fd, uint64_t offset, uint32_t count);

   private:
    friend class ReplyPipe;
    Hold(ReplyPipe& pipe, std::unique_lock<std::mutex> lock) : pipe_(&pipe), lock_(std::move(lock)) {}

    ReplyPipe* pipe_;
    std::unique_lock<std::mutex> lock_;
  };

  // Nothing while another reply holds the pipe (that reply is written instead of waiting), or
  // once a drain has left bytes in it.
  std::optional<Hold> try_hold();

 private:
  ReplyPipe(OwnedFd read_end, OwnedFd write_end) : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}
  // Reads whatever a failed send left in the pipe.
  void drain();

  std::mutex mutex_;
  OwnedFd read_end_;
  OwnedFd write_end_;
  // Set under `mutex_` when a drain could not empty the pipe.
  bool abandoned_ = false;
};

}  // namespace vorn::fuse_session
