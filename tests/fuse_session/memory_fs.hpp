// A small in-memory filesystem that drives the session on real mounts in tests and benchmarks.
// Files hold their bytes in memory, or stand for a native file ("backed") whose descriptor can
// be handed to the kernel for passthrough.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "fuse/session/filesystem.hpp"
#include "fuse/session/notifier.hpp"
#include "base/owned_fd.hpp"

namespace vorn::fuse_session::testing {

enum class PassthroughMode {
  off,             // backed files open with direct I/O
  on,              // one registration per file, shared by its concurrent opens
  bad_descriptor,  // registers a directory's descriptor, which the kernel refuses
};

struct MemoryFsOptions {
  std::chrono::nanoseconds entry_valid{0};
  std::chrono::nanoseconds attr_valid{0};
  bool want_passthrough = true;
  PassthroughMode passthrough = PassthroughMode::off;
  std::string refused_backing_dir = "/";  // for bad_descriptor
  // Lookups of these names wait until `gate_workers` distinct workers are inside a gated lookup.
  std::set<std::string> gated_names;
  unsigned gate_workers = 0;
  // Lookups of these names drop their reply unanswered.
  std::set<std::string> dropped_names;
};

class MemoryFs : public Filesystem {
 public:
  explicit MemoryFs(MemoryFsOptions options = {});

  void set_notifier(Notifier n) {
    std::lock_guard lock(mutex_);
    notifier_ = std::move(n);
  }

  // Test set-up and inspection, outside the kernel's view.
  uint64_t add_file(const std::string& name, std::string content);
  uint64_t add_backed_file(const std::string& name, const std::string& native_path);
  void rename_quietly(const std::string& from, const std::string& to);
  void resize_quietly(const std::string& name, uint64_t size);

  unsigned read_calls() const { return read_calls_.load(); }
  // Reads of backed files answered by splice, and those large enough for it that were written.
  unsigned spliced_reads() const { return spliced_reads_.load(); }
  unsigned large_reads_written() const { return large_reads_written_.load(); }
  unsigned passthrough_opens() const { return passthrough_opens_.load(); }
  unsigned fallback_opens() const { return fallback_opens_.load(); }
  unsigned registrations() const { return registrations_.load(); }
  Errno last_backing_error() const { return last_backing_error_.load(); }
  std::set<unsigned> workers_seen() const;
  bool passthrough_offered() const { return passthrough_offered_.load(); }
  // True once `gate_workers` distinct workers were inside gated lookups at the same time.
  bool gate_filled() const { return gate_filled_.load(); }

  Expected<void, Errno> init(InitConfig& config) override;
  void lookup(const RequestContext&, const LookupRequest&, ReplyEntry) override;
  void getattr(const RequestContext&, const GetattrRequest&, ReplyAttr) override;
  void setattr(const RequestContext&, const SetattrRequest&, ReplyAttr) override;
  void mknod(const RequestContext&, const MknodRequest&, ReplyEntry) override;
  void mkdir(const RequestContext&, const MkdirRequest&, ReplyEntry) override;
  void unlink(const RequestContext&, const UnlinkRequest&, ReplyEmpty) override;
  void rmdir(const RequestContext&, const RmdirRequest&, ReplyEmpty) override;
  void rename(const RequestContext&, const RenameRequest&, ReplyEmpty) override;
  void open(const RequestContext&, const OpenRequest&, ReplyOpen) override;
  void read(const RequestContext&, const ReadRequest&, ReplyData) override;
  void write(const RequestContext&, const WriteRequest&, ReplyWrite) override;
  void statfs(const RequestContext&, const StatfsRequest&, ReplyStatfs) override;
  void release(const RequestContext&, const ReleaseRequest&, ReplyEmpty) override;
  void flush(const RequestContext&, const FlushRequest&, ReplyEmpty) override;
  void fsync(const RequestContext&, const FsyncRequest&, ReplyEmpty) override;
  void opendir(const RequestContext&, const OpendirRequest&, ReplyOpen) override;
  void readdir(const RequestContext&, const ReaddirRequest&, ReplyDirectory) override;
  void releasedir(const RequestContext&, const ReleasedirRequest&, ReplyEmpty) override;

 private:
  struct Node {
    uint64_t ino = 0;
    uint64_t parent = 0;
    FileKind kind = FileKind::regular_file;
    uint32_t perm = 0644;
    std::string data;
    std::string backing_path;  // non-empty: a backed file
    std::map<std::string, uint64_t> children;
    std::weak_ptr<BackingRegistration> backing;  // live registration shared by its opens
  };
  struct Handle {
    uint64_t ino = 0;
    OwnedFd fd;  // backed files opened without passthrough
    BackingPtr backing;
  };

  Attr attr_of(const Node& n) const;
  Entry entry_of(const Node& n) const;
  Node* find(uint64_t ino);
  Node* child(uint64_t parent, std::string_view name);
  uint64_t add_node(uint64_t parent, const std::string& name, FileKind kind, uint32_t perm);
  void note_worker(const RequestContext& ctx);
  void pass_gate(unsigned worker);

  MemoryFsOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<uint64_t, Handle> handles_;
  uint64_t next_ino_ = 2;
  uint64_t next_fh_ = 1;
  Notifier notifier_;
  std::set<unsigned> workers_;

  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  std::set<unsigned> gate_inside_;
  bool gate_open_ = false;
  std::atomic<bool> gate_filled_{false};

  std::atomic<unsigned> read_calls_{0};
  std::atomic<unsigned> spliced_reads_{0};
  std::atomic<unsigned> large_reads_written_{0};
  std::atomic<unsigned> passthrough_opens_{0};
  std::atomic<unsigned> fallback_opens_{0};
  std::atomic<unsigned> registrations_{0};
  std::atomic<Errno> last_backing_error_{0};
  std::atomic<bool> passthrough_offered_{false};
};

}  // namespace vorn::fuse_session::testing
