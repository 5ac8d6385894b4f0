// One-shot reply objects. Each request hands its callback exactly one of these; it is move-only,
// may be answered from any thread, and answers at most once (later calls do nothing). A reply
// dropped without an answer answers EIO, so the caller's syscall never hangs. After the session
// has ended a reply writes nothing. A reply made interruptible may be answered EINTR by the
// kernel's interrupt instead (interrupts.hpp); its own answer then writes nothing.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/expected.hpp"
#include "fuse/session/attr.hpp"
#include "fuse/session/backing.hpp"
#include "fuse/session/codec.hpp"
#include "fuse/session/interrupts.hpp"

namespace vorn::fuse_session {

class Channel;

class ReplyBase {
 public:
  ReplyBase(ReplyBase&& other) noexcept;
  ReplyBase& operator=(ReplyBase&& other) noexcept;
  ReplyBase(const ReplyBase&) = delete;
  ReplyBase& operator=(const ReplyBase&) = delete;
  ~ReplyBase();

  // Answers a positive errno (anything else is sent as EIO).
  void error(Errno e);
  bool pending() const { return channel_ != nullptr; }
  uint64_t unique() const { return unique_; }

  // Lets an interrupt of this request answer it EINTR while `caller` (the request's pid) is
  // dying. For requests that may wait long and whose answer can be dropped without harm.
  void allow_interrupt(uint32_t caller);
  // Takes the answer back from the interrupt, for an owner that must know before it acts:
  // false when the interrupt has answered already (the reply is spent then).
  bool claim();
  // After `allow_interrupt`: answers EINTR as an interrupt would once `gone` finds `caller`
  // gone. `gone` runs on a thread of its own, for it may block: a caller in execve holds the
  // locks that guard its /proc entries until the flush that the exec's closes sent is answered.
  void interrupt_when(uint32_t caller, InterruptTable::DyingTest gone);

 protected:
  ReplyBase(std::shared_ptr<Channel> channel, uint64_t unique)
      : channel_(std::move(channel)), unique_(unique) {}
  // Sends a success reply whose body is `body`; no-op once answered.
  void send_ok(std::span<const iovec> body);
  void send_ok(std::span<const std::byte> body);
  const std::shared_ptr<Channel>& channel() const { return channel_; }
  // The reply went out by another way than `send`.
  void mark_answered() { channel_.reset(); }

 private:
  void send(int32_t error, std::span<const iovec> body);

  std::shared_ptr<Channel> channel_;
  uint64_t unique_ = 0;
  // Shared with the interrupt table while an interrupt may answer.
  std::shared_ptr<AnswerClaim> claim_;
};

class ReplyEmpty : public ReplyBase {
 public:
  ReplyEmpty(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  void ok();
};

class ReplyEntry : public ReplyBase {
 public:
  ReplyEntry(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  void entry(const Entry& e);
};

class ReplyAttr : public ReplyBase {
 public:
  ReplyAttr(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  void attr(const Attr& a, std::chrono::nanoseconds valid);
};

class ReplyOpen : public ReplyBase {
 public:
  ReplyOpen(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}

  // A handle with explicit open flags (FOPEN_*), no backing.
  void opened(uint64_t fh, uint32_t open_flags);
  // A handle whose reads and writes all reach the filesystem, bypassing the page cache.
  void direct_io(uint64_t fh) { opened(fh, abi::kFopenDirectIo); }
  // A handle the kernel serves from `backing`'s file. The caller keeps `backing` alive for as
  // long as the handle is open.
  void passthrough(uint64_t fh, const BackingRegistration& backing);
  // A handle whose reads and writes all reach the filesystem (direct I/O) although it carries
  // `backing`: the kernel serves only its memory mappings from the backing file. Beside
  // passthrough opens of an inode this is the one open the kernel takes whose writes reach us.
  void passthrough_direct_io(uint64_t fh, const BackingRegistration& backing);

  // Registers a backing descriptor with this reply's session (see BackingRegistration::open).
  Expected<BackingPtr, Errno> open_backing(int fd) const;

 private:
  friend class ReplyCreate;
  // The open that answers a create: its success carries the created entry before the handle.
  ReplyOpen(ReplyBase&& create, const Entry& entry);
  void send_open(const abi::OpenOut& out);

  std::optional<abi::EntryOut> entry_;
};

class ReplyData : public ReplyBase {
 public:
  ReplyData(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  // The bytes read; fewer than asked means end of file.
  void data(std::span<const std::byte> bytes);
  // Answers with `count` bytes of `fd` at `offset`, spliced from the file (see ReplyPipe), and
  // returns true; the caller makes sure the file holds them and that they do not change until
  // this returns. False, with nothing sent, for fewer than kSmallestSplicedReply bytes or when
  // the channel cannot splice this reply now: the caller answers with `data` instead.
  bool splice(int fd, uint64_t offset, uint32_t count);
};

class ReplyWrite : public ReplyBase {
 public:
  ReplyWrite(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  void written(uint32_t count);
};

class ReplyStatfs : public ReplyBase {
 public:
  ReplyStatfs(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  void statfs(const StatfsInfo& info);
};

class ReplyCreate : public ReplyBase {
 public:
  ReplyCreate(std::shared_ptr<Channel> channel, uint64_t unique)
      : ReplyBase(std::move(channel), unique) {}
  // Once the file is made (or found) as `entry`, the create is answered as an open of it: an
  // error alone, or `entry` followed by the handle in any of ReplyOpen's forms.
  ReplyOpen opening(const Entry& entry) &&;
};

// A READDIR reply: add entries until one does not fit, then send.
class ReplyDirectory : public ReplyBase {
 public:
  ReplyDirectory(std::shared_ptr<Channel> channel, uint64_t unique, size_t capacity)
      : ReplyBase(std::move(channel), unique), buffer_(capacity) {}

  // False when the entry does not fit: it is not added, and neither should later ones be.
  bool add(uint64_t ino, int64_t next_offset, FileKind kind, std::string_view name) {
    return buffer_.add(ino, next_offset, kind, name);
  }
  // Sends the entries added so far; none means the end of the directory.
  void ok();

 private:
  DirentBuffer buffer_;
};

}  // namespace vorn::fuse_session
