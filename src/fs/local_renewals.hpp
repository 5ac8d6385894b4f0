// Local changes that a listing already on its way may predate, kept while such a listing lives.
//
// Renewals: file attributes that this process gave a cached slot itself (after an upload, or a
// truncating open). A listing fetched before them shows the file as it was; applied as it is,
// it would roll the slot back to the older version and size, and the next session built from
// that slot would complete its backing file from too few remote bytes. Such a listing keeps the
// renewed attributes instead (`renewed_since`).
//
// Namespace changes: names that this process created, removed or moved at the service. A
// listing fetched before one of them may show the name as it was; such a listing is not applied
// but fetched again (`changes_since`, judged by `listing_contradicts`).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

struct NodeTable;

// What a local change did to the name at `path`, once the service had confirmed it.
struct LocalChange {
  enum class Kind {
    removed,  // unlink, rmdir, the source of a rename
    created,  // mkdir, file creation, the destination of a rename
    // A renewal of the file at `path` that a listing fetched after it has shown since: a listing
    // older than the renewal can no longer be patched with it, so it is fetched again.
    superseded,
  };
  std::uint64_t at = 0;
  std::string path;
  Kind kind = Kind::created;
  // The node now at `path` when known (a rename keeps the moved node's id).
  std::optional<std::uint64_t> node_id;
};

class LocalRenewals {
 public:
  // Taken before a listing is requested; while it lives, changes made after it are kept.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Slots renewed locally since the ticket was taken, by inode. Empty for a default ticket.
    std::unordered_map<Ino, NodeInfo> renewed_since() const;
    // Namespace changes confirmed since the ticket was taken, oldest first.
    std::vector<LocalChange> changes_since() const;

   private:
    friend class LocalRenewals;
    Ticket(LocalRenewals* owner, std::uint64_t since) : owner_(owner), since_(since) {}
    LocalRenewals* owner_ = nullptr;
    std::uint64_t since_ = 0;
  };

  Ticket before_fetch();

  // Called under the table's write lock with what the file's slot at `path` now says.
  void record(Ino ino, std::string_view path, const NodeInfo& info);

  // Called once the service has confirmed a namespace change at `path`, before the change
  // touches the cache. Renewals at and below `path` are forgotten: a late listing must not bring
  // a removed or replaced file back.
  void record_change(std::string_view path, LocalChange::Kind kind,
                     std::optional<std::uint64_t> node_id = std::nullopt);

  // Called when the local state of the file at `path` is given up (its upload failed for good):
  // its renewal shows a file that exists nowhere, so listings in flight apply as the store
  // answered them.
  void forget(std::string_view path);

  // Called under the table's write lock after the listing of `path` requested with `fetched`
  // was applied: the renewals it shows (of `path` and of its children) made before it was
  // requested are forgotten, and listings older than them are fetched again.
  void listing_applied(const Ticket& fetched, std::string_view path);

 private:
  struct Renewal {
    std::uint64_t at = 0;
    std::string path;
    NodeInfo info;
  };
  void end_fetch(std::uint64_t since);

  // Held only for map work, never across a suspension.
  mutable std::mutex mutex_;
  std::uint64_t clock_ = 0;
  // Tickets alive, by the clock value they were taken at.
  std::multiset<std::uint64_t> fetching_;
  // Only changes that some live ticket predates; the rest can no longer matter.
  std::unordered_map<Ino, Renewal> renewed_;
  std::vector<LocalChange> changes_;  // ascending `at`
};

// Carries a session's attributes into the file slot of `path` (`update_entry_attrs`) and
// remembers the result against listings already in flight. `version` absent keeps the slot's
// version. When the path has no slot (dropped meanwhile), the session's own `info` is what a
// late listing must not undo. The caller holds the table's write lock.
Expected<void, Errno> renew_file_slot(NodeTable& table, LocalRenewals& renewals, std::string_view path,
                                      const NodeInfo& session_info, bool carry_version);

}  // namespace vorn::fs
