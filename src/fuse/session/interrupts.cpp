#include "fuse/session/interrupts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/owned_fd.hpp"
#include "fuse/session/abi.hpp"
#include "fuse/session/channel.hpp"

namespace vorn::fuse_session {

void InterruptTable::add(uint64_t unique, uint32_t pid, std::weak_ptr<Channel> channel,
                         std::shared_ptr<AnswerClaim> claim) {
  bool interrupted = false;
  {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(unique, Entry{pid, std::move(channel), std::move(claim)});
    if (auto it = std::find(early_.begin(), early_.end(), unique); it != early_.end()) {
      early_.erase(it);
      interrupted = true;
    }
  }
  if (interrupted) interrupt(unique);
}

void InterruptTable::remove(uint64_t unique) {
  std::lock_guard lock(mutex_);
  entries_.erase(unique);
}

std::size_t InterruptTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void InterruptTable::interrupt(uint64_t unique) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(unique);
    if (it == entries_.end()) {
      if (early_.size() == kEarlyKept) early_.pop_front();
      early_.push_back(unique);
      return;
    }
    entry = it->second;
  }
  if (dying_(entry.pid)) return answer(unique, entry);
  // A caller that survives its signal gets its answer when the work ends, unless it is killed
  // before: then no interrupt comes to say so.
  watch(unique, entry);
}

void InterruptTable::watch(uint64_t unique, const Entry& entry) {
  // Holds nothing that keeps the request or the session alive: the look ends with either.
  const std::weak_ptr<AnswerClaim> claim = entry.claim;
  try {
    std::thread([unique, pid = entry.pid, channel = entry.channel, claim, dying = dying_] {
      for (;;) {
        std::this_thread::sleep_for(kDeathLookInterval);
        if (claim.expired()) return;
        const auto alive = channel.lock();
        if (!alive) return;
        if (!dying(pid)) continue;
        alive->connection()->interrupts().answer_interrupted(unique);
        return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the request is answered when its work ends.
  }
}

void InterruptTable::answer_interrupted(uint64_t unique) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(unique);
    if (it == entries_.end()) return;
    entry = it->second;
  }
  answer(unique, entry);
}

void InterruptTable::answer(uint64_t unique, const Entry& entry) {
  if (!entry.claim->take()) return;  // its owner is answering
  remove(unique);
  if (auto channel = entry.channel.lock()) {
    abi::OutHeader header{static_cast<uint32_t>(sizeof(header)), -EINTR, unique};
    const iovec part{&header, sizeof(header)};
    (void)channel->write(std::span<const iovec>(&part, 1));
  }
}

namespace {

// The text of /proc/<tid>/<name>; empty when it cannot be read (tid 0 is a caller outside our
// pid namespace).
std::string proc_file(uint32_t tid, const char* name) {
  if (tid == 0) return {};
  const std::string file = "/proc/" + std::to_string(tid) + "/" + name;
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string text(4096, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  return text;
}

}  // namespace

bool caller_exits_by_signal(uint32_t tid) {
  // "pid (command) state ppid ...": the command may hold blanks and parentheses itself, so the
  // fields are counted from its last ")". The flags are field 9, the exit code field 52; the
  // kernel sets the exit code before it closes the exiting process's files.
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  const std::string stat = proc_file(tid, "stat");
  const auto end_of_command = stat.rfind(')');
  if (end_of_command == std::string::npos) return false;
  std::istringstream rest(stat.substr(end_of_command + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  constexpr std::size_t kFlags = 9 - 3;
  constexpr std::size_t kExitCode = 52 - 3;
  if (fields.size() <= kExitCode) return false;
  const unsigned long flags = std::strtoul(fields[kFlags].c_str(), nullptr, 10);
  const long exit_code = std::strtol(fields[kExitCode].c_str(), nullptr, 10);
  // As waitpid reports it: the low seven bits hold the signal that ended the process.
  return (flags & kExiting) != 0 && (exit_code & 0x7f) != 0;
}

bool caller_is_dying(uint32_t tid) {
  const std::string text = proc_file(tid, "status");
  const std::string_view status(text);
  constexpr std::string_view key = "\nSigPnd:";
  const auto at = status.find(key);
  if (at == std::string_view::npos) return false;
  const std::string value(status.substr(at + key.size(), status.find('\n', at + 1) - at - key.size()));
  const unsigned long long pending = std::strtoull(value.c_str(), nullptr, 16);
  return (pending >> (SIGKILL - 1)) & 1u;
}

}  // namespace vorn::fuse_session
