// Directory replies as the listing tests fill them through `readdir`'s replier, the way a front
// end fills its buffer: a reply takes entries while it has room (counted in entries here; the
// core never knows what the room is made of) and may refuse one entry by its name's length.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/operations.hpp"

namespace vorn::fs::testing {

inline constexpr std::size_t kRoomForAll = std::numeric_limits<std::size_t>::max();

struct TakenEntry {
  std::string name;
  Ino ino = 0;
  std::int64_t offset = 0;
  FileKind kind = FileKind::RegularFile;
};

class TestReply {
 public:
  explicit TestReply(std::size_t room = kRoomForAll, std::size_t longest_name = kRoomForAll)
      : room_(room), longest_name_(longest_name) {}

  bool operator()(const DirListEntry& entry) {
    if (refused_) offered_after_refusal = true;
    if (entries.size() >= room_ || entry.name.size() > longest_name_) {
      refused_ = true;
      return false;
    }
    entries.push_back(TakenEntry{std::string(entry.name), entry.ino, entry.offset, entry.kind});
    return true;
  }

  std::vector<TakenEntry> entries;
  // The listing went on offering entries after one was refused.
  bool offered_after_refusal = false;

 private:
  std::size_t room_;
  std::size_t longest_name_;
  bool refused_ = false;
};

// What one `readdir` put into a reply with room for `room` entries.
struct ReadDir {
  std::vector<TakenEntry> entries;
  std::uint64_t entry_count = 0;
};

inline boost::asio::awaitable<Expected<ReadDir, Errno>> readdir_into(FsState& state, Ino ino, std::uint64_t fh,
                                                                     std::int64_t offset,
                                                                     std::size_t room = kRoomForAll) {
  TestReply reply(room);
  auto filled = co_await readdir(state, ino, fh, offset, reply);
  if (!filled) co_return unexpected(filled.error());
  co_return ReadDir{std::move(reply.entries), filled->entry_count};
}

}  // namespace vorn::fs::testing
