// A differential driver: one seeded sequence of file and directory calls made on two trees, a
// real mount and a plain local directory, with every outcome compared (return value and errno,
// bytes read, listings as sets, sizes and kinds). Calls the mount answers differently from a
// local filesystem on purpose (modes, times, inode numbers, directory sizes, links, attributes)
// are not made or not compared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"

namespace vorn::e2e::differential {

enum class OpKind {
  open,       // slot, path, flags (an open slot is closed first)
  close,      // slot
  pwrite,     // slot, offset, length
  write,      // slot, length (at the descriptor's position, or the end with O_APPEND)
  pread,      // slot, offset, length
  ftruncate,  // slot, size
  truncate,   // path, size
  fsync,      // slot
  seek_end,   // slot
  fstat,      // slot
  stat,       // path
  unlink,     // path
  rename,     // path, to
  mkdir,      // path
  rmdir,      // path
  list,       // path
};

struct Op {
  OpKind kind = OpKind::stat;
  int slot = 0;
  std::string path;
  std::string to;
  int flags = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::uint32_t fill = 0;  // picks the bytes a write stores
};

std::string describe(const Op& op);

// One call per line, as `script_line` writes it ("open 0 d/a O_WRONLY|O_CREAT", "pwrite 0 10 5",
// "rename a d/b"), so that a sequence the soak found can be kept as a case.
std::string script_line(const Op& op);
std::vector<Op> parse_script(const std::string& script);

// `count` calls drawn from `seed` over a small name space, so that they collide often.
std::vector<Op> generate(std::uint64_t seed, std::size_t count);

// A tree as kinds and bytes by path relative to its root ("" is the root itself, left out).
struct Entry {
  bool directory = false;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Walks a local directory tree.
Snapshot snapshot_of(const std::string& root);
// The store's tree below `root` ("/name"), removed nodes left out.
Snapshot snapshot_of_store(emulator::Emulator& emu, const std::string& root);
// The first difference between two snapshots, if any.
std::optional<std::string> first_difference(const Snapshot& expected, const Snapshot& actual);

// Runs calls on both roots at once, one descriptor slot on each side per slot number.
class Pair {
 public:
  static constexpr int kSlots = 5;

  Pair(std::string model_root, std::string mount_root);
  ~Pair();
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Both sides' outcomes; empty when they agree, else what each side gave.
  std::optional<std::string> run(const Op& op);
  // Closes every open slot on both sides; a difference in the closes' outcomes, if any.
  std::optional<std::string> close_all();
  bool any_open() const;

 private:
  struct Slot {
    int model = -1;
    int mount = -1;
  };
  std::string outcome(const Op& op, const std::string& root, int& fd);

  std::string model_root_;
  std::string mount_root_;
  Slot slots_[kSlots];
};

}  // namespace vorn::e2e::differential
