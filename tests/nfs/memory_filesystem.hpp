// An in-memory NfsFilesystem for the server's tests: a small tree, call counts, a gate that
// holds reads until the test opens it, and READs answered at once when asked. Like the
// program's own, it fills the data buffers that the server hands back with later READs, so a
// reply whose data went back before it was written shows other bytes.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "async/notifier.hpp"
#include "nfs/server/filesystem.hpp"

namespace vorn::nfs_server::testing {

class MemoryFilesystem final : public NfsFilesystem {
 public:
  explicit MemoryFilesystem(Capabilities capabilities = Capabilities::read_only);

  FileId add_dir(FileId parent, const std::string& name);
  FileId add_file(FileId parent, const std::string& name, std::string content);

  // From now on reads wait until `open_reads`.
  void hold_reads() { reads_open_ = false; }
  // READs of file `id` are answered at once (`try_read`) while reads are open; those of other
  // files run as tasks.
  void answer_reads_at_once(FileId id);
  // READs answered at once.
  int reads_answered_at_once() const { return reads_at_once_answered_.load(); }
  // Data buffers of READs that the server handed back.
  int read_data_handed_back() const { return read_data_handed_back_.load(); }
  void open_reads();
  // Calls that reached the filesystem, of any operation.
  int calls() const { return calls_.load(); }
  int modifying_calls() const { return modifying_calls_.load(); }
  // READs that reached the filesystem, held at the gate or not.
  int reads() const { return reads_.load(); }
  std::size_t readdir_max_seen() const { return readdir_max_seen_.load(); }

  Capabilities capabilities() const override { return capabilities_; }
  FileId root_dir() const override { return 1; }
  Task<FileId> lookup(FileId dir, std::string name) override;
  Task<FileAttr> getattr(FileId id) override;
  Task<FileAttr> setattr(FileId id, SetAttr attr) override;
  Task<ReadResult> read(FileId id, std::uint64_t offset, std::uint32_t count) override;
  std::optional<ReadAtOnce> try_read(FileId id, std::uint64_t offset, std::uint32_t count) override;
  void reuse_read_data(std::vector<char> data) override;
  Task<FileAttr> write(FileId id, std::uint64_t offset, std::vector<char> data) override;
  Task<CreatedNode> create(FileId dir, std::string name, SetAttr attr) override;
  Task<FileId> create_exclusive(FileId dir, std::string name) override;
  Task<CreatedNode> mkdir(FileId dir, std::string name) override;
  Task<void> remove(FileId dir, std::string name) override;
  Task<void> rename(FileId from_dir, std::string from_name, FileId to_dir, std::string to_name) override;
  Task<ReaddirResult> readdir(FileId dir, FileId start_after, std::size_t max_entries) override;
  Task<CreatedNode> symlink(FileId dir, std::string name, std::string target, SetAttr attr) override;
  Task<std::string> readlink(FileId id) override;

 private:
  struct Node {
    FileType type = FileType::reg;
    std::string content;
    std::map<std::string, FileId> children;
  };
  FileAttr attr_of(FileId id, const Node& node) const;
  FileId add(FileId parent, const std::string& name, Node node);
  NfsResult<FileAttr> attr_locked(FileId id) const;
  NfsResult<ReadResult> read_locked(FileId id, std::uint64_t offset, std::uint32_t count) const;

  const Capabilities capabilities_;
  mutable std::mutex mutex_;
  std::map<FileId, Node> nodes_;
  FileId next_id_ = 2;
  std::atomic<int> calls_{0};
  std::atomic<int> modifying_calls_{0};
  std::atomic<int> reads_{0};
  std::atomic<std::size_t> readdir_max_seen_{0};
  std::atomic<bool> reads_open_{true};
  std::set<FileId> reads_at_once_;  // under mutex_
  std::atomic<int> reads_at_once_answered_{0};
  mutable std::vector<std::vector<char>> handed_back_;  // under mutex_
  std::atomic<int> read_data_handed_back_{0};
  async::Notifier reads_opened_;
};

}  // namespace vorn::nfs_server::testing
