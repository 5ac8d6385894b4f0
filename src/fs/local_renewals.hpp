// Local changes that a listing already on its way may predate, kept while such a listing lives.
//
// Renewals: file attributes that this process gave a cached slot itself (after an upload, or a
// truncating open). A listing fetched before them shows the file as it was; applied as it is,
// it would roll the slot back to the older version and size, and the next session built from
// that slot would complete its backing file from too few remote bytes. Such a listing keeps the
// renewed attributes instead (`renewed_since`), but only while it shows the version that the
// local change replaced (or the change's own): any other version was written after the change,
// by another client, and the listing's view of it wins.
//
// Namespace changes: names that this process created, removed or moved at the service. A
// listing fetched before one of them may show the name as it was; such a listing is not applied
// but fetched again (`changes_since`, judged by `listing_contradicts`).
//
// Newer listings: a listing applied while an older one of a related path is still on its way
// (a refresh for a change that another client made, announced by the subscription). The older
// one shows that client's change undone; applied last, it would keep it undone until the next
// announcement, so it is fetched again as well. So is every listing in flight when all slots are
// dropped, since the changes it may predate were never announced.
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
    // A listing of `path` requested at `at` has been applied: a listing requested before it may
    // show the path, its children or its ancestors as they were before some other client's
    // change, and is fetched again.
    newer_listing,
  };
  std::uint64_t at = 0;
  std::string path;
  Kind kind = Kind::created;
  // The node now at `path` when known (a rename keeps the moved node's id).
  std::optional<std::uint64_t> node_id;
};

// A file slot renewed by a local change, as a listing requested before the change sees it.
struct RenewedFile {
  // What the slot says since the change.
  NodeInfo info;
  // Versions older than `info.version`: the one the change replaced, and those that earlier
  // renewals of the same node replaced or made while a listing from before them was on its way.
  std::vector<std::optional<std::string>> replaced;

  // Whether the renewal stands against `listed`, what such a listing shows at the file's path:
  // the same node, still a file, at the renewal's own version or one it replaced. Version ids
  // have no order, so any other version is one that another client wrote after the change.
  bool outranks(const NodeInfo& listed) const;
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
    std::unordered_map<Ino, RenewedFile> renewed_since() const;
    // Namespace changes confirmed since the ticket was taken, oldest first.
    std::vector<LocalChange> changes_since() const;
    // The listing requested with this ticket shows the renewed file `ino` as the renewal does
    // not outrank: the renewal is over. Listings older than it that are still on their way are
    // fetched again rather than patched with it (they predate the newer version too).
    void overruled(Ino ino);

   private:
    friend class LocalRenewals;
    Ticket(LocalRenewals* owner, std::uint64_t since) : owner_(owner), since_(since) {}
    LocalRenewals* owner_ = nullptr;
    std::uint64_t since_ = 0;
  };

  Ticket before_fetch();

  // Called under the table's write lock with what the file's slot at `path` now says, and the
  // version that the local change replaced.
  void record(Ino ino, std::string_view path, const NodeInfo& info, const std::optional<std::string>& replaced);

  // Called once the service has confirmed a namespace change at `path`, before the change
  // touches the cache. Renewals at and below `path` are forgotten: a late listing must not bring
  // a removed or replaced file back.
  void record_change(std::string_view path, LocalChange::Kind kind,
                     std::optional<std::uint64_t> node_id = std::nullopt);

  // Called under the table's write lock when every slot is dropped (the change subscription
  // lost its connection, and with it the announcements of changes made meanwhile): listings
  // requested before may show what such a change took away, and are fetched again.
  void slots_dropped();

  // Called when the local state of the file at `path` is given up (its upload failed for good):
  // its renewal shows a file that exists nowhere, so listings in flight apply as the store
  // answered them.
  void forget(std::string_view path);

  // Called under the table's write lock after the listing of `path` requested with `fetched`
  // was applied: the renewals it shows (of `path` and of its children) made before it was
  // requested are forgotten, and listings older than them are fetched again, as are the
  // listings of related paths requested before it.
  void listing_applied(const Ticket& fetched, std::string_view path);

 private:
  struct Renewal {
    std::uint64_t at = 0;
    std::string path;
    RenewedFile file;
  };
  void end_fetch(std::uint64_t since);
  // Ends the renewal of `ino` made after `since`, for the tickets that predate it. Caller
  // holds `mutex_`.
  void supersede(Ino ino, std::uint64_t since);
  // Records that a listing of `path` requested at `at` has landed. Caller holds `mutex_`.
  void note_newer_listing(std::uint64_t at, std::string_view path);
  // Keeps `change` in clock order, so the tickets that predate it still find it. Caller holds
  // `mutex_`.
  void note_in_order(LocalChange change);

  // Held only for map work, never across a suspension.
  mutable std::mutex mutex_;
  // Moves on at every change and every ticket, so tickets are ordered as their listings were
  // requested.
  std::uint64_t clock_ = 0;
  // Tickets alive, by the clock value they were taken at.
  std::multiset<std::uint64_t> fetching_;
  // Only changes that some live ticket predates; the rest can no longer matter.
  std::unordered_map<Ino, Renewal> renewed_;
  std::vector<LocalChange> changes_;  // ascending `at`
};

// Carries a session's attributes into the file slot of `path` (`update_entry_attrs`) and
// remembers the result against listings already in flight, with `replaced`, the version the
// session held before its change. Without `carry_version` the slot keeps its version. When the
// path has no slot (dropped meanwhile), the session's own `info` is what a late listing must not
// undo. The caller holds the table's write lock.
Expected<void, Errno> renew_file_slot(NodeTable& table, LocalRenewals& renewals, std::string_view path,
                                      const NodeInfo& session_info, const std::optional<std::string>& replaced,
                                      bool carry_version);

}  // namespace vorn::fs
