/*
 * Runs the same filesystem operations against a local model directory and a mounted tree, and
 * reports where their outcomes differ. Ops come from generate, seeded with mt19937_64, or from
 * parse_script, which reads the line format script_line writes. describe renders an op for
 * reports. A Pair keeps kSlots descriptor slots, each with one descriptor per side. Pair::run
 * executes an op on both sides through outcome, which turns each result into text (ok, an errno
 * name, a count, a kind and size, or shown bytes), so equal text stands for equal behaviour.
 * snapshot_of reads a tree from disk, snapshot_of_store reads the emulator's tree, and
 * first_difference compares two snapshots path by path.
 */
#include "e2e/differential.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

namespace vorn::e2e::differential {
namespace {

// A path is one parent plus one leaf, such as "d1/d1/d2". Leaves reuse the directory names, so
// files and directories compete for the same names.
constexpr std::array<const char*, 4> kParents{"", "d1", "d2", "d1/d1"};
constexpr std::array<const char*, 4> kLeaves{"a", "b", "d1", "d2"};

// An empty relative path names the root itself, which list uses when it targets the parent "".
std::string join(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

// This gives the errno's symbolic name, or "errno N" when the value has no description. Both sides
// then compare by name, not by message text.
std::string errno_text(int e) {
  const char* name = ::strerrordesc_np(e) ? ::strerrorname_np(e) : nullptr;
  return name ? name : "errno " + std::to_string(e);
}

// "ok" or the errno's name, for calls whose only result is success or failure.
std::string status(int result) { return result == 0 ? "ok" : errno_text(errno); }

// A non-negative count or offset prints as decimal. A negative result prints as the errno name.
std::string count_or_errno(long result) {
  return result >= 0 ? std::to_string(result) : errno_text(errno);
}

// fill picks the starting letter and the bytes cycle a to z. Fill 0 with length 3 gives "abc";
// fill 27 with length 2 gives "bc".
std::string bytes_for(const Op& op) {
  std::string bytes(static_cast<std::size_t>(op.length), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (op.fill + i) % 26);
  return bytes;
}

// Bytes shown in a report: short runs whole, longer ones by length and a digest.
std::string shown(const std::string& bytes) {
  // Runs of up to 48 bytes are shown quoted. Longer runs show the size, the first 24 bytes, a
  // 64-bit xor-then-multiply digest over every byte, and the first NUL's position. Differing
  // contents thus give differing text without printing them whole.
  if (bytes.size() <= 48) return "\"" + bytes + "\"";
  std::uint64_t h = 1469598103934665603ull;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::string zeros_at;
  const auto zero = bytes.find('\0');
  if (zero != std::string::npos) zeros_at = " first zero at " + std::to_string(zero);
  return std::to_string(bytes.size()) + " bytes \"" + bytes.substr(0, 24) + "...\" #" + std::to_string(h) +
         zeros_at;
}

// Only the access mode and four flags are rendered, so other bits, such as the O_CLOEXEC that
// outcome adds, never appear. parse_flags reads this form back.
std::string flags_text(int flags) {
  const int mode = flags & O_ACCMODE;
  std::string text = mode == O_RDONLY ? "O_RDONLY" : mode == O_WRONLY ? "O_WRONLY" : "O_RDWR";
  if (flags & O_CREAT) text += "|O_CREAT";
  if (flags & O_EXCL) text += "|O_EXCL";
  if (flags & O_TRUNC) text += "|O_TRUNC";
  if (flags & O_APPEND) text += "|O_APPEND";
  return text;
}

// Only the kind, plus the size for regular files, is compared. Times, modes and owners are left
// out.
std::string kind_and_size(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISREG(st.st_mode)) return "file of " + std::to_string(st.st_size);
  return "other kind";
}

std::string listing(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno_text(errno);
  std::set<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared first to tell the two
  // apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The set sorts the names, so readdir order on either side does not affect the text.
    if (name != "." && name != "..") names.insert(name);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return "readdir " + errno_text(read_errno);
  std::string text = "{";
  for (const auto& n : names) text += " " + n;
  return text + " }";
}

}  // namespace

std::string describe(const Op& op) {
  const std::string slot = "#" + std::to_string(op.slot);
  switch (op.kind) {
    case OpKind::open: return slot + " = open(" + op.path + ", " + flags_text(op.flags) + ")";
    case OpKind::close: return "close(" + slot + ")";
    case OpKind::pwrite:
      return "pwrite(" + slot + ", " + std::to_string(op.length) + " bytes at " + std::to_string(op.offset) + ")";
    case OpKind::write: return "write(" + slot + ", " + std::to_string(op.length) + " bytes)";
    case OpKind::pread:
      return "pread(" + slot + ", " + std::to_string(op.length) + " at " + std::to_string(op.offset) + ")";
    case OpKind::ftruncate: return "ftruncate(" + slot + ", " + std::to_string(op.length) + ")";
    case OpKind::truncate: return "truncate(" + op.path + ", " + std::to_string(op.length) + ")";
    case OpKind::fsync: return "fsync(" + slot + ")";
    case OpKind::seek_end: return "lseek(" + slot + ", 0, SEEK_END)";
    case OpKind::fstat: return "fstat(" + slot + ")";
    case OpKind::stat: return "stat(" + op.path + ")";
    case OpKind::unlink: return "unlink(" + op.path + ")";
    case OpKind::rename: return "rename(" + op.path + ", " + op.to + ")";
    case OpKind::mkdir: return "mkdir(" + op.path + ")";
    case OpKind::rmdir: return "rmdir(" + op.path + ")";
    case OpKind::list: return "list(" + op.path + ")";
  }
  // This is reached only for a kind value outside the listed enumerators.
  return "?";
}

namespace {

struct KindName {
  OpKind kind;
  const char* name;
};
// There is one entry per OpKind. script_line uses it to write names and parse_script to read them.
constexpr std::array<KindName, 16> kKindNames{{{OpKind::open, "open"},
                                               {OpKind::close, "close"},
                                               {OpKind::pwrite, "pwrite"},
                                               {OpKind::write, "write"},
                                               {OpKind::pread, "pread"},
                                               {OpKind::ftruncate, "ftruncate"},
                                               {OpKind::truncate, "truncate"},
                                               {OpKind::fsync, "fsync"},
                                               {OpKind::seek_end, "seek_end"},
                                               {OpKind::fstat, "fstat"},
                                               {OpKind::stat, "stat"},
                                               {OpKind::unlink, "unlink"},
                                               {OpKind::rename, "rename"},
                                               {OpKind::mkdir, "mkdir"},
                                               {OpKind::rmdir, "rmdir"},
                                               {OpKind::list, "list"}}};

// This is the inverse of flags_text: it splits on '|' and ORs in each known name. "O_RDWR|O_CREAT"
// gives O_RDWR | O_CREAT. O_RDONLY and unknown names have no branch and add nothing. Empty text
// returns 0.
int parse_flags(const std::string& text) {
  int flags = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto bar = text.find('|', start);
    const std::string flag = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (flag == "O_WRONLY") flags |= O_WRONLY;
    if (flag == "O_RDWR") flags |= O_RDWR;
    if (flag == "O_CREAT") flags |= O_CREAT;
    if (flag == "O_EXCL") flags |= O_EXCL;
    if (flag == "O_TRUNC") flags |= O_TRUNC;
    if (flag == "O_APPEND") flags |= O_APPEND;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return flags;
}

}  // namespace

// This writes the kind's name, then only the fields that kind uses, in the order parse_script
// reads them. pwrite on slot 2 at offset 100 for 50 bytes gives "pwrite 2 100 50". fill is not
// written.
std::string script_line(const Op& op) {
  std::string line;
  for (const auto& k : kKindNames)
    if (k.kind == op.kind) line = k.name;
  const std::string slot = " " + std::to_string(op.slot);
  switch (op.kind) {
    case OpKind::open: return line + slot + " " + op.path + " " + flags_text(op.flags);
    case OpKind::pwrite:
    case OpKind::pread: return line + slot + " " + std::to_string(op.offset) + " " + std::to_string(op.length);
    case OpKind::write:
    case OpKind::ftruncate: return line + slot + " " + std::to_string(op.length);
    case OpKind::close:
    case OpKind::fsync:
    case OpKind::seek_end:
    case OpKind::fstat: return line + slot;
    case OpKind::truncate: return line + " " + op.path + " " + std::to_string(op.length);
    case OpKind::rename: return line + " " + op.path + " " + op.to;
    // stat, unlink, mkdir, rmdir and list take a path only.
    default: return line + " " + op.path;
  }
}

// Blank lines are skipped. An unknown name leaves op.kind at Op's default, and missing fields keep
// their defaults. fill is set to the op's index in the script, so a replayed script writes bytes
// chosen by position, not the fill generate drew.
std::vector<Op> parse_script(const std::string& script) {
  std::vector<Op> ops;
  std::istringstream lines(script);
  std::string text;
  while (std::getline(lines, text)) {
    std::istringstream words(text);
    std::string name;
    if (!(words >> name)) continue;
    Op op;
    for (const auto& k : kKindNames)
      if (name == k.name) op.kind = k.kind;
    std::string flags;
    switch (op.kind) {
      case OpKind::open: words >> op.slot >> op.path >> flags; op.flags = parse_flags(flags); break;
      case OpKind::pwrite:
      case OpKind::pread: words >> op.slot >> op.offset >> op.length; break;
      case OpKind::write:
      case OpKind::ftruncate: words >> op.slot >> op.length; break;
      case OpKind::close:
      case OpKind::fsync:
      case OpKind::seek_end:
      case OpKind::fstat: words >> op.slot; break;
      case OpKind::truncate: words >> op.path >> op.length; break;
      case OpKind::rename: words >> op.path >> op.to; break;
      default: words >> op.path; break;
    }
    op.fill = static_cast<std::uint32_t>(ops.size());
    ops.push_back(std::move(op));
  }
  return ops;
}

// The same seed and count always give the same ops.
std::vector<Op> generate(std::uint64_t seed, std::size_t count) {
  std::mt19937_64 rng(seed);
  // below(n) returns the generator's output modulo n, a value in [0, n).
  auto below = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  auto chance = [&](int percent) { return below(100) < percent; };
  auto any_path = [&] {
    const std::string parent = kParents[below(kParents.size())];
    const std::string leaf = kLeaves[below(kLeaves.size())];
    return parent.empty() ? leaf : parent + "/" + leaf;
  };
  // Mostly small, sometimes across several download ranges or upload parts' worth of bytes.
  auto a_size = [&] {
    // 70% of sizes fall under 300, 22% under 9000 and 8% under 300000.
    const auto pick = below(100);
    if (pick < 70) return below(300);
    if (pick < 92) return below(9000);
    return below(300000);
  };
  struct Weighted {
    OpKind kind;
    int weight;
  };
  // The weights sum to 101. A roll walks the list subtracting weights: a roll of 20 passes open
  // (15), leaving 5, which is under close's 8, so the op is close.
  constexpr std::array<Weighted, 16> kWeights{{{OpKind::open, 15},
                                               {OpKind::close, 8},
                                               {OpKind::pwrite, 12},
                                               {OpKind::write, 8},
                                               {OpKind::pread, 12},
                                               {OpKind::ftruncate, 4},
                                               {OpKind::truncate, 3},
                                               {OpKind::fsync, 3},
                                               {OpKind::seek_end, 3},
                                               {OpKind::fstat, 4},
                                               {OpKind::stat, 5},
                                               {OpKind::unlink, 5},
                                               {OpKind::rename, 7},
                                               {OpKind::mkdir, 5},
                                               {OpKind::rmdir, 3},
                                               {OpKind::list, 4}}};
  int total = 0;
  for (const auto& w : kWeights) total += w.weight;

  std::vector<Op> ops;
  ops.reserve(count);
  while (ops.size() < count) {
    auto roll = below(total);
    Op op;
    for (const auto& w : kWeights) {
      if (roll < w.weight) {
        op.kind = w.kind;
        break;
      }
      roll -= w.weight;
    }
    // Every op draws a slot, path and fill. Fields its kind does not use are ignored by outcome
    // and by script_line.
    op.slot = static_cast<int>(below(Pair::kSlots));
    op.path = any_path();
    op.fill = static_cast<std::uint32_t>(rng());
    switch (op.kind) {
      case OpKind::open: {
        constexpr std::array<int, 3> kModes{O_RDONLY, O_WRONLY, O_RDWR};
        op.flags = kModes[below(3)];
        if (chance(60)) op.flags |= O_CREAT;
        // Each flag is drawn independently, so O_EXCL can appear without O_CREAT, and O_TRUNC with
        // O_RDONLY.
        if (chance(15)) op.flags |= O_EXCL;
        if (chance(20)) op.flags |= O_TRUNC;
        if (chance(25)) op.flags |= O_APPEND;
        break;
      }
      case OpKind::pwrite:
      case OpKind::pread:
        op.offset = a_size();
        // 5% of transfers have length zero.
        op.length = chance(5) ? 0 : a_size();
        break;
      case OpKind::write: op.length = a_size(); break;
      case OpKind::ftruncate:
      case OpKind::truncate: op.length = a_size(); break;
      case OpKind::rename: op.to = any_path(); break;
      case OpKind::list:
        // 30% of lists target a parent directory, including the root. The rest list a random path
        // that may be a file or absent.
        if (chance(30)) op.path = kParents[below(kParents.size())];
        break;
      default: break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// This walks the emulator's tree below root under its lock callback. It skips nodes marked removed
// and keys entries by path relative to root, the same keys snapshot_of uses. If root is not found,
// the snapshot is empty.
Snapshot snapshot_of_store(emulator::Emulator& emu, const std::string& root) {
  Snapshot snapshot;
  emu.with_tree([&](emulator::Tree& tree) {
    const emulator::Node* top = tree.find(root);
    if (!top) return;
    // The walk is held in a std::function because a lambda cannot name itself to recurse.
    std::function<void(const emulator::Node&, const std::string&)> walk = [&](const emulator::Node& node,
                                                                             const std::string& prefix) {
      for (const emulator::Node* child : tree.children_of(node)) {
        if (child->removed.value_or(false)) continue;
        const std::string relative = prefix.empty() ? child->name : prefix + "/" + child->name;
        Entry entry;
        entry.directory = emulator::is_directory_kind(child->kind);
        if (!entry.directory) entry.bytes = child->body.read_all();
        snapshot[relative] = entry;
        if (entry.directory) walk(*child, relative);
      }
    };
    walk(*top, "");
  });
  return snapshot;
}

Snapshot snapshot_of(const std::string& root) {
  Snapshot snapshot;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // These keys are relative to root, so snapshots of the model and the mount can be compared
    // directly.
    const std::string relative = std::filesystem::relative(it->path(), root).string();
    Entry entry;
    entry.directory = it->is_directory();
    if (!entry.directory) {
      const int fd = ::open(it->path().c_str(), O_RDONLY);
      if (fd < 0) {
        // Open and read failures are written into the entry's bytes, so they surface as a
        // difference instead of stopping the walk.
        entry.bytes = "<open failed: " + errno_text(errno) + ">";
      } else {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) entry.bytes.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) entry.bytes += "<read failed: " + errno_text(errno) + ">";
        ::close(fd);
      }
    }
    snapshot[relative] = std::move(entry);
  }
  // A walk error stops iteration and is recorded under a key of its own, so comparing against any
  // complete snapshot reports it.
  if (ec) snapshot["<walk failed>"] = Entry{false, ec.message()};
  return snapshot;
}

// This compares the union of both snapshots' paths in sorted order and returns the first path that
// differs, or nullopt if none does. A missing side is described as "absent".
std::optional<std::string> first_difference(const Snapshot& expected, const Snapshot& actual) {
  auto describe_entry = [](const Entry* e) {
    if (!e) return std::string("absent");
    return e->directory ? std::string("directory") : "file " + shown(e->bytes);
  };
  std::set<std::string> paths;
  for (const auto& [p, e] : expected) paths.insert(p);
  for (const auto& [p, e] : actual) paths.insert(p);
  for (const auto& p : paths) {
    const auto x = expected.find(p);
    const auto y = actual.find(p);
    const Entry* a = x == expected.end() ? nullptr : &x->second;
    const Entry* b = y == actual.end() ? nullptr : &y->second;
    if (a && b && *a == *b) continue;
    return p + ": expected " + describe_entry(a) + ", found " + describe_entry(b);
  }
  return std::nullopt;
}

Pair::Pair(std::string model_root, std::string mount_root)
    : model_root_(std::move(model_root)), mount_root_(std::move(mount_root)) {}

// Closes every descriptor still open on either side.
Pair::~Pair() {
  for (auto& s : slots_) {
    if (s.model >= 0) ::close(s.model);
    if (s.mount >= 0) ::close(s.mount);
  }
}

bool Pair::any_open() const {
  for (const auto& s : slots_)
    if (s.model >= 0 || s.mount >= 0) return true;
  return false;
}

// This runs op on one side: paths are joined to root, and fd is that side's descriptor for the
// slot, read and updated in place.
std::string Pair::outcome(const Op& op, const std::string& root, int& fd) {
  const std::string path = join(root, op.path);
  // Path-based ops run without a descriptor. Every other kind reports "no descriptor" when the
  // slot is empty, so two empty slots agree.
  const bool needs_fd = op.kind != OpKind::open && op.kind != OpKind::truncate && op.kind != OpKind::stat &&
                        op.kind != OpKind::unlink && op.kind != OpKind::rename && op.kind != OpKind::mkdir &&
                        op.kind != OpKind::rmdir && op.kind != OpKind::list;
  if (needs_fd && fd < 0) return "no descriptor";
  switch (op.kind) {
    case OpKind::open: {
      std::string text;
      // Opening over a live slot closes the old descriptor first and prefixes the result, as in
      // "close ok; opened".
      if (fd >= 0) {
        text = "close " + status(::close(fd)) + "; ";
        fd = -1;
      }
      // O_CLOEXEC is always added. Mode 0644 matters only when the call creates the file.
      fd = ::open(path.c_str(), op.flags | O_CLOEXEC, 0644);
      return text + (fd >= 0 ? std::string("opened") : errno_text(errno));
    }
    case OpKind::close: {
      const int result = ::close(fd);
      fd = -1;
      return status(result);
    }
    case OpKind::pwrite: {
      const std::string bytes = bytes_for(op);
      return count_or_errno(::pwrite(fd, bytes.data(), bytes.size(), op.offset));
    }
    case OpKind::write: {
      const std::string bytes = bytes_for(op);
      return count_or_errno(::write(fd, bytes.data(), bytes.size()));
    }
    case OpKind::pread: {
      std::string bytes(static_cast<std::size_t>(op.length), '\0');
      const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), op.offset);
      if (n < 0) return errno_text(errno);
      // The buffer is sized to the request and then cut to what was read, so a short read at end
      // of file shows fewer bytes.
      bytes.resize(static_cast<std::size_t>(n));
      return shown(bytes);
    }
    case OpKind::ftruncate: return status(::ftruncate(fd, op.length));
    case OpKind::truncate: return status(::truncate(path.c_str(), op.length));
    case OpKind::fsync: return status(::fsync(fd));
    case OpKind::seek_end: return count_or_errno(::lseek(fd, 0, SEEK_END));
    case OpKind::fstat: {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return errno_text(errno);
      return kind_and_size(st);
    }
    case OpKind::stat: {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return errno_text(errno);
      return kind_and_size(st);
    }
    case OpKind::unlink: return status(::unlink(path.c_str()));
    case OpKind::rename: return status(::rename(path.c_str(), join(root, op.to).c_str()));
    case OpKind::mkdir: return status(::mkdir(path.c_str(), 0755));
    case OpKind::rmdir: return status(::rmdir(path.c_str()));
    case OpKind::list: return listing(path);
  }
  return "?";
}

std::optional<std::string> Pair::run(const Op& op) {
  // op.slot must be below kSlots; generate draws it that way.
  Slot& slot = slots_[op.slot];
  // The size and end of a directory, and (for a directory renamed here) its descriptor's
  // attributes, are the filesystem's own.
  if ((op.kind == OpKind::fstat || op.kind == OpKind::seek_end) && slot.model >= 0) {
    struct stat st {};
    // When the model slot holds a directory, both sides skip fstat and seek_end and the op counts
    // as agreeing.
    if (::fstat(slot.model, &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  }
  const std::string model = outcome(op, model_root_, slot.model);
  const std::string mount = outcome(op, mount_root_, slot.mount);
  // A descriptor open on one side only would make every later call on the slot differ.
  if ((slot.model >= 0) != (slot.mount >= 0)) {
    if (slot.model >= 0) ::close(slot.model);
    if (slot.mount >= 0) ::close(slot.mount);
    // For example, open succeeds on the model but fails on the mount. Both sides are then closed
    // and the slot reset, while the differing texts are still reported below.
    slot = Slot{};
  }
  if (model == mount) return std::nullopt;
  return describe(op) + ": local " + model + ", mount " + mount;
}

// Closes every slot open on either side through run and returns the first difference found. Later
// slots are still closed after a difference.
std::optional<std::string> Pair::close_all() {
  std::optional<std::string> difference;
  for (int i = 0; i < kSlots; ++i) {
    Op op;
    op.kind = OpKind::close;
    op.slot = i;
    // Slots closed on both sides are skipped. Running them would only give an agreeing "no
    // descriptor".
    if (slots_[i].model < 0 && slots_[i].mount < 0) continue;
    auto d = run(op);
    if (d && !difference) difference = d;
  }
  return difference;
}

}  // namespace vorn::e2e::differential
