/*
 * Keeps a small tree of nodes in a map keyed by FileId and serves the NfsFilesystem calls from it.
 * The constructor creates root 1, and `add` hands out ids from 2 upward. A READ goes one of two
 * ways: `read` counts the call, waits while the gate is held, then copies under `mutex_`;
 * `try_read` answers on the spot only for files marked by `answer_reads_at_once` while the gate is
 * open. Both copy through `read_locked`, which reuses buffers returned by `reuse_read_data`.
 * Counters are atomics, while `nodes_`, `reads_at_once_` and `handed_back_` are touched only under
 * `mutex_`.
 */
#include "memory_filesystem.hpp"

#include <algorithm>

namespace vorn::nfs_server::testing {

MemoryFilesystem::MemoryFilesystem(Capabilities capabilities) : capabilities_(capabilities) {
  // The root is id 1, the id `root_dir` reports, and `next_id_` starts at 2, so `add` never reuses
  // it.
  nodes_[1] = Node{FileType::dir, {}, {}};
}

// A duplicate name makes the parent point at the new id, and the old node stays in `nodes_`; `at`
// throws std::out_of_range for an unknown parent.
FileId MemoryFilesystem::add(FileId parent, const std::string& name, Node node) {
  std::lock_guard lock(mutex_);
  const FileId id = next_id_++;
  nodes_[id] = std::move(node);
  nodes_.at(parent).children[name] = id;
  return id;
}

FileId MemoryFilesystem::add_dir(FileId parent, const std::string& name) {
  return add(parent, name, Node{FileType::dir, {}, {}});
}

FileId MemoryFilesystem::add_file(FileId parent, const std::string& name, std::string content) {
  return add(parent, name, Node{FileType::reg, std::move(content), {}});
}

// The flag is set before the notify, so a woken reader's loop test sees it open.
void MemoryFilesystem::open_reads() {
  reads_open_ = true;
  reads_opened_.notify_all();
}

FileAttr MemoryFilesystem::attr_of(FileId id, const Node& node) const {
  FileAttr a;
  a.type = node.type;
  a.mode = node.type == FileType::dir ? 0775 : 0644;
  a.nlink = node.type == FileType::dir ? 2 : 1;
  a.size = node.content.size();
  a.used = a.size;
  a.fileid = id;
  // A fixed mtime makes every getattr of an unchanged node return equal attributes.
  a.mtime = NfsTime{1700000000, 5};
  return a;
}

NfsResult<FileAttr> MemoryFilesystem::attr_locked(FileId id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return unexpected(NfsStatus::noent);
  return attr_of(id, it->second);
}

NfsFilesystem::Task<FileId> MemoryFilesystem::lookup(FileId dir, std::string name) {
  ++calls_;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(dir);
  if (it == nodes_.end()) co_return unexpected(NfsStatus::noent);
  if (it->second.type != FileType::dir) co_return unexpected(NfsStatus::notdir);
  auto child = it->second.children.find(name);
  if (child == it->second.children.end()) co_return unexpected(NfsStatus::noent);
  co_return child->second;
}

NfsFilesystem::Task<FileAttr> MemoryFilesystem::getattr(FileId id) {
  ++calls_;
  std::lock_guard lock(mutex_);
  co_return attr_locked(id);
}

NfsFilesystem::Task<ReadResult> MemoryFilesystem::read(FileId id, std::uint64_t offset, std::uint32_t count) {
  ++calls_;
  // Counted before the gate, so `reads()` includes READs still held.
  ++reads_;
  while (!reads_open_) {
    // The flag is tested again after `prepare`, so an `open_reads` that lands between the loop
    // test and `prepare` is not missed.
    auto opened = reads_opened_.prepare();
    if (reads_open_) break;
    co_await opened.wait();
  }
  std::lock_guard lock(mutex_);
  co_return read_locked(id, offset, count);
}

void MemoryFilesystem::answer_reads_at_once(FileId id) {
  std::lock_guard lock(mutex_);
  reads_at_once_.insert(id);
}

std::optional<ReadAtOnce> MemoryFilesystem::try_read(FileId id, std::uint64_t offset, std::uint32_t count) {
  std::lock_guard lock(mutex_);
  // Unmarked files, or a held gate, give nullopt and count nothing, so the caller falls back to
  // `read`.
  if (!reads_at_once_.contains(id) || !reads_open_) return std::nullopt;
  ++calls_;
  ++reads_;
  ++reads_at_once_answered_;
  return ReadAtOnce{read_locked(id, offset, count), attr_locked(id)};
}

void MemoryFilesystem::reuse_read_data(std::vector<char> data) {
  // A buffer with no capacity has nothing to reuse, so it is neither kept nor counted.
  if (data.capacity() == 0) return;
  ++read_data_handed_back_;
  std::lock_guard lock(mutex_);
  handed_back_.push_back(std::move(data));
}

NfsResult<ReadResult> MemoryFilesystem::read_locked(FileId id, std::uint64_t offset, std::uint32_t count) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return unexpected(NfsStatus::noent);
  if (it->second.type != FileType::reg) return unexpected(NfsStatus::isdir);
  const std::string& content = it->second.content;
  ReadResult result;
  // The last buffer handed back is reused; `resize` and `copy_n` overwrite its first n bytes.
  if (!handed_back_.empty()) {
    result.data = std::move(handed_back_.back());
    handed_back_.pop_back();
  }
  // With 10 bytes of content, offset 8 and count 5 give n = 2; offset 12 gives n = 0, and the
  // `min` in the copy keeps the iterator at the end.
  const std::size_t n = offset < content.size() ? std::min<std::size_t>(count, content.size() - offset) : 0;
  result.data.resize(n);
  std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, content.size())), n,
              result.data.begin());
  // With 2 bytes returned for a count of 5, eof is true; a count of 0 gives eof false even at the
  // end.
  result.eof = result.data.size() < count;
  return result;
}

NfsFilesystem::Task<ReaddirResult> MemoryFilesystem::readdir(FileId dir, FileId start_after,
                                                             std::size_t max_entries) {
  ++calls_;
  // Raises `readdir_max_seen_` to the largest `max_entries` of any call; on failure
  // `compare_exchange_weak` reloads `seen`, and the loop stops once the stored value is at least
  // `max_entries`.
  std::size_t seen = readdir_max_seen_.load();
  while (max_entries > seen && !readdir_max_seen_.compare_exchange_weak(seen, max_entries)) {
  }
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(dir);
  if (it == nodes_.end()) co_return unexpected(NfsStatus::noent);
  if (it->second.type != FileType::dir) co_return unexpected(NfsStatus::notdir);
  const auto& children = it->second.children;
  auto child = children.begin();
  // `start_after` is a child's id, and 0 starts from the first name; an id not among the children
  // gives an empty page with end true.
  if (start_after != 0) {
    child = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.second == start_after; });
    if (child == children.end()) co_return ReaddirResult{{}, true};
    ++child;
  }
  ReaddirResult result;
  for (; child != children.end(); ++child) {
    // The test comes before the push, so a full page with children left returns end false;
    // `max_entries` 0 on a non-empty directory gives an empty page with end false.
    if (result.entries.size() >= max_entries) co_return result;
    result.entries.push_back(DirEntry{child->second, child->first, attr_of(child->second, nodes_.at(child->second))});
  }
  result.end = true;
  co_return result;
}

NfsFilesystem::Task<CreatedNode> MemoryFilesystem::mkdir(FileId dir, std::string name) {
  ++calls_;
  ++modifying_calls_;
  // `add` takes and releases `mutex_` itself, so the lock is taken only after it returns.
  const FileId id = add(dir, name, Node{FileType::dir, {}, {}});
  std::lock_guard lock(mutex_);
  co_return CreatedNode{id, attr_of(id, nodes_.at(id))};
}

NfsFilesystem::Task<void> MemoryFilesystem::remove(FileId dir, std::string name) {
  ++calls_;
  ++modifying_calls_;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(dir);
  // Only the name is dropped from the directory; the node stays in `nodes_`.
  if (it == nodes_.end() || it->second.children.erase(name) == 0) co_return unexpected(NfsStatus::noent);
  co_return NfsResult<void>{};
}

// The rest is never reached by these tests' calls of a read-only server, and answers
// NFS3ERR_NOTSUPP on a writable one.
NfsFilesystem::Task<FileAttr> MemoryFilesystem::setattr(FileId, SetAttr) {
  ++calls_;
  ++modifying_calls_;
  co_return unexpected(NfsStatus::notsupp);
}
NfsFilesystem::Task<FileAttr> MemoryFilesystem::write(FileId, std::uint64_t, std::vector<char>) {
  ++calls_;
  ++modifying_calls_;
  co_return unexpected(NfsStatus::notsupp);
}
NfsFilesystem::Task<CreatedNode> MemoryFilesystem::create(FileId, std::string, SetAttr) {
  ++calls_;
  ++modifying_calls_;
  co_return unexpected(NfsStatus::notsupp);
}
NfsFilesystem::Task<FileId> MemoryFilesystem::create_exclusive(FileId, std::string) {
  ++calls_;
  ++modifying_calls_;
  co_return unexpected(NfsStatus::notsupp);
}
NfsFilesystem::Task<void> MemoryFilesystem::rename(FileId, std::string, FileId, std::string) {
  ++calls_;
  ++modifying_calls_;
  co_return unexpected(NfsStatus::notsupp);
}
NfsFilesystem::Task<CreatedNode> MemoryFilesystem::symlink(FileId, std::string, std::string, SetAttr) {
  ++calls_;
  ++modifying_calls_;
  co_return unexpected(NfsStatus::notsupp);
}
NfsFilesystem::Task<std::string> MemoryFilesystem::readlink(FileId) {
  ++calls_;
  co_return unexpected(NfsStatus::notsupp);
}

}  // namespace vorn::nfs_server::testing
