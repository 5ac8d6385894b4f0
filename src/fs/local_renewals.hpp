// File attributes that this process gave a cached slot itself (after an upload, or a truncating
// open), remembered while a listing fetched before them may still arrive. Such a listing shows
// the file as it was before the change; applied as it is, it would roll the slot back to the
// older version and size, and the next session built from that slot would complete its
// backing file from too few remote bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "async/expected.hpp"
#include "fs/node_attr.hpp"

namespace vorn::fs {

struct NodeTable;

class LocalRenewals {
 public:
  // Taken before a listing is requested; while it lives, renewals made after it are kept.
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

   private:
    friend class LocalRenewals;
    Ticket(LocalRenewals* owner, std::uint64_t since) : owner_(owner), since_(since) {}
    LocalRenewals* owner_ = nullptr;
    std::uint64_t since_ = 0;
  };

  Ticket before_fetch();

  // Called under the table's write lock with what the file's slot now says.
  void record(Ino ino, const NodeInfo& info);

 private:
  struct Renewal {
    std::uint64_t at = 0;
    NodeInfo info;
  };
  void end_fetch(std::uint64_t since);

  // Held only for map work, never across a suspension.
  mutable std::mutex mutex_;
  std::uint64_t clock_ = 0;
  // Tickets alive, by the clock value they were taken at.
  std::multiset<std::uint64_t> fetching_;
  // Only renewals that some live ticket predates; the rest can no longer matter.
  std::unordered_map<Ino, Renewal> renewed_;
};

// Carries a session's attributes into the file slot of `path` (`update_entry_attrs`) and
// remembers the result against listings already in flight. `version` absent keeps the slot's
// version. When the path has no slot (dropped meanwhile), the session's own `info` is what a
// late listing must not undo. The caller holds the table's write lock.
Expected<void, Errno> renew_file_slot(NodeTable& table, LocalRenewals& renewals, std::string_view path,
                                      const NodeInfo& session_info, bool carry_version);

}  // namespace vorn::fs
