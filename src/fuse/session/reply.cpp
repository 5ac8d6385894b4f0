/*
 * Implements the one-shot replies: each holds its session's channel and request id, and clearing
 * the channel is what marks it answered, so later calls, the destructor and move-assignment all
 * see it spent. Before writing, `claim` settles who answers when an interrupt could also answer
 * the request. `send` puts the reply header in front of the body parts and writes them to the
 * channel in one call. Each typed reply encodes its payload and goes through `send_ok`; READ
 * replies may instead splice file pages through the channel.
 */
#include "fuse/session/reply.hpp"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "fuse/session/channel.hpp"
#include "fuse/session/reply_pipe.hpp"

namespace vorn::fuse_session {
namespace {

// An iovec's base pointer is non-const even when its bytes are only sent, hence the cast.
iovec part(const void* data, size_t len) { return iovec{const_cast<void*>(data), len}; }

template <class T>
iovec part_of(const T& value) {
  return part(&value, sizeof(T));
}

}  // namespace

ReplyBase::ReplyBase(ReplyBase&& other) noexcept
    : channel_(std::move(other.channel_)), unique_(other.unique_), claim_(std::move(other.claim_)) {}

// A pending reply being overwritten is answered EIO first, so its request does not go unanswered.
ReplyBase& ReplyBase::operator=(ReplyBase&& other) noexcept {
  if (this != &other) {
    if (pending()) error(EIO);
    channel_ = std::move(other.channel_);
    unique_ = other.unique_;
    claim_ = std::move(other.claim_);
  }
  return *this;
}

ReplyBase::~ReplyBase() {
  if (pending()) error(EIO);
}

void ReplyBase::allow_interrupt(uint32_t caller) {
  if (!channel_ || claim_) return;
  claim_ = std::make_shared<AnswerClaim>();
  channel_->connection()->interrupts().add(unique_, caller, channel_, claim_);
}

// Without a claim no interrupt can answer, so the reply is still ours. If `take` fails, the
// interrupt answered first; dropping the channel makes `pending` false and later sends do nothing.
// A won claim is removed from the interrupt table.
bool ReplyBase::claim() {
  if (!channel_) return false;
  if (!claim_) return true;
  const std::shared_ptr<AnswerClaim> claim = std::exchange(claim_, nullptr);
  if (!claim->take()) {
    channel_.reset();
    return false;
  }
  channel_->connection()->interrupts().remove(unique_);
  return true;
}

void ReplyBase::interrupt_when(uint32_t caller, InterruptTable::DyingTest gone) {
  if (!channel_ || !claim_) return;
  try {
    // The thread keeps only a weak pointer, so it does not keep the channel alive; if the channel
    // is gone, it does nothing.
    std::thread([channel = std::weak_ptr<Channel>(channel_), unique = unique_, caller, gone] {
      if (!gone(caller)) return;
      if (auto alive = channel.lock()) alive->connection()->interrupts().answer_interrupted(unique);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the request is answered when its work ends, as any other.
  }
}

void ReplyBase::error(Errno e) {
  // For example, error(0) or error(-5) both send -EIO.
  if (e <= 0) e = EIO;
  send(-e, {});
}

void ReplyBase::send_ok(std::span<const iovec> body) { send(0, body); }

void ReplyBase::send_ok(std::span<const std::byte> body) {
  const iovec one = part(body.data(), body.size());
  send(0, body.empty() ? std::span<const iovec>{} : std::span<const iovec>(&one, 1));
}

void ReplyBase::send(int32_t error, std::span<const iovec> body) {
  if (!claim()) return;
  // The channel is cleared before the write, so this reply cannot be sent twice.
  const std::shared_ptr<Channel> channel = std::exchange(channel_, nullptr);
  iovec parts[4];
  size_t len = sizeof(abi::OutHeader);
  size_t n = 1;
  for (const iovec& p : body) {
    parts[n++] = p;
    len += p.iov_len;
  }
  // The header's length covers itself and every body part.
  abi::OutHeader header{static_cast<uint32_t>(len), error, unique_};
  parts[0] = part_of(header);
  // ENOENT: the kernel dropped the request (interrupted); ENODEV: the session is gone. Either
  // way there is nobody left to tell.
  (void)channel->write(std::span<const iovec>(parts, n));
}

void ReplyEmpty::ok() { send_ok(std::span<const std::byte>{}); }

void ReplyEntry::entry(const Entry& e) {
  const abi::EntryOut out = encode_entry(e);
  send_ok(bytes_of(out));
}

void ReplyAttr::attr(const Attr& a, std::chrono::nanoseconds valid) {
  const abi::AttrOut out = encode_attr_out(a, valid);
  send_ok(bytes_of(out));
}

ReplyOpen::ReplyOpen(ReplyBase&& create, const Entry& entry)
    : ReplyBase(std::move(create)), entry_(encode_entry(entry)) {}

void ReplyOpen::send_open(const abi::OpenOut& out) {
  // Only a create carries the entry; it goes before the open result in the same message.
  if (!entry_) return send_ok(bytes_of(out));
  const iovec parts[] = {part_of(*entry_), part_of(out)};
  send_ok(std::span<const iovec>(parts));
}

void ReplyOpen::opened(uint64_t fh, uint32_t open_flags) { send_open(encode_open(fh, open_flags, 0)); }

void ReplyOpen::passthrough(uint64_t fh, const BackingRegistration& backing) {
  send_open(encode_open(fh, abi::kFopenPassthrough, backing.id()));
}

void ReplyOpen::passthrough_direct_io(uint64_t fh, const BackingRegistration& backing) {
  send_open(encode_open(fh, abi::kFopenPassthrough | abi::kFopenDirectIo, backing.id()));
}

Expected<BackingPtr, Errno> ReplyOpen::open_backing(int fd) const {
  if (!channel()) return unexpected(EINVAL);
  return BackingRegistration::open(channel()->connection(), fd);
}

void ReplyData::data(std::span<const std::byte> bytes) { send_ok(bytes); }

bool ReplyData::splice(int fd, uint64_t offset, uint32_t count) {
  if (!pending() || count < kSmallestSplicedReply) return false;
  // The claim was lost because the interrupt answered, so the reply is spent and there is nothing
  // left to send.
  if (!claim()) return true;  // the interrupt answered
  const abi::OutHeader header{static_cast<uint32_t>(sizeof(abi::OutHeader) + count), 0, unique()};
  if (!channel()->splice(header, fd, offset, count)) return false;
  // The splice sent the reply outside `send`, so the channel is dropped here.
  mark_answered();
  return true;
}

void ReplyWrite::written(uint32_t count) {
  const abi::WriteOut out{count, 0};
  send_ok(bytes_of(out));
}

void ReplyStatfs::statfs(const StatfsInfo& info) {
  const abi::StatfsOut out = encode_statfs(info);
  send_ok(bytes_of(out));
}

ReplyOpen ReplyCreate::opening(const Entry& entry) && { return ReplyOpen(std::move(*this), entry); }

// An empty buffer sends just the header, which means the end of the directory.
void ReplyDirectory::ok() { send_ok(buffer_.bytes()); }

}  // namespace vorn::fuse_session
