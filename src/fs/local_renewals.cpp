/*
 * Tracks local renewals and namespace changes against listings in flight, using one logical clock
 * under one mutex. `before_fetch` stamps a ticket with the clock. `record`, `record_change` and
 * `slots_dropped` advance the clock and keep entries only while some ticket is alive.
 * `listing_applied` and `Ticket::overruled` turn renewals into `superseded` or `newer_listing`
 * changes. A ticket reads back what is stamped after its own value, and `end_fetch` prunes what no
 * live ticket predates.
 */
#include "fs/local_renewals.hpp"

#include <algorithm>
#include <variant>

#include "fs/node_table.hpp"

namespace vorn::fs {

bool RenewedFile::outranks(const NodeInfo& listed) const {
  // For the same file node, a renewal to v3 that replaced v2 outranks a listing showing v2 or v3,
  // but not one showing v4.
  if (listed.node_id != info.node_id || listed.attr.kind == FileKind::Directory) return false;
  return listed.version == info.version || std::find(replaced.begin(), replaced.end(), listed.version) != replaced.end();
}

// The moved-from ticket loses its owner, so only one of the two ends the fetch.
LocalRenewals::Ticket::Ticket(Ticket&& other) noexcept : owner_(other.owner_), since_(other.since_) {
  other.owner_ = nullptr;
}

LocalRenewals::Ticket& LocalRenewals::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The fetch this ticket held ends before it takes the other's, so `fetching_` loses exactly
    // one stamp.
    if (owner_) owner_->end_fetch(since_);
    owner_ = other.owner_;
    since_ = other.since_;
    other.owner_ = nullptr;
  }
  return *this;
}

LocalRenewals::Ticket::~Ticket() {
  if (owner_) owner_->end_fetch(since_);
}

std::unordered_map<Ino, RenewedFile> LocalRenewals::Ticket::renewed_since() const {
  std::unordered_map<Ino, RenewedFile> out;
  if (!owner_) return out;
  std::lock_guard lock(owner_->mutex_);
  for (const auto& [ino, renewal] : owner_->renewed_) {
    // Strictly later: every change advances the clock, so nothing stamped at or before `since_`
    // came after the ticket.
    if (renewal.at > since_) out.emplace(ino, renewal.file);
  }
  return out;
}

std::vector<LocalChange> LocalRenewals::Ticket::changes_since() const {
  std::vector<LocalChange> out;
  if (!owner_) return out;
  std::lock_guard lock(owner_->mutex_);
  for (const auto& change : owner_->changes_) {
    // A `newer_listing` entry carries the stamp of the ticket whose listing landed, so that ticket
    // never sees it, while older tickets do.
    if (change.at > since_) out.push_back(change);
  }
  return out;
}

void LocalRenewals::Ticket::overruled(Ino ino) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->supersede(ino, since_);
}

LocalRenewals::Ticket LocalRenewals::before_fetch() {
  std::lock_guard lock(mutex_);
  // Each ticket gets a distinct value, so `since_` orders tickets as their listings were
  // requested.
  ++clock_;
  fetching_.insert(clock_);
  return Ticket(this, clock_);
}

void LocalRenewals::record(Ino ino, std::string_view path, const NodeInfo& info,
                           const std::optional<std::string>& replaced) {
  std::lock_guard lock(mutex_);
  ++clock_;
  // A listing requested from now on sees the change remotely; only those in flight need this.
  if (fetching_.empty()) return;
  RenewedFile file{info, {replaced}};
  // A listing in flight may predate an earlier renewal of the same node too: what that one
  // replaced and made is older than this change.
  if (auto earlier = renewed_.find(ino); earlier != renewed_.end() && earlier->second.file.info.node_id == info.node_id) {
    const RenewedFile& before = earlier->second.file;
    file.replaced.insert(file.replaced.end(), before.replaced.begin(), before.replaced.end());
    file.replaced.push_back(before.info.version);
  }
  // Any earlier entry for the inode is replaced and its stamp moves to now, so tickets taken
  // between the two renewals see this one.
  renewed_.insert_or_assign(ino, Renewal{clock_, std::string(path), std::move(file)});
}

void LocalRenewals::record_change(std::string_view path, LocalChange::Kind kind,
                                  std::optional<std::uint64_t> node_id) {
  std::lock_guard lock(mutex_);
  ++clock_;
  // Runs even with no listing in flight, and drops the path itself as well as everything below it.
  std::erase_if(renewed_, [path](const auto& entry) { return path_is_under(entry.second.path, path); });
  if (fetching_.empty()) return;
  changes_.push_back(LocalChange{clock_, std::string(path), kind, node_id});
}

void LocalRenewals::slots_dropped() {
  std::lock_guard lock(mutex_);
  ++clock_;
  if (fetching_.empty()) return;
  // As if the root had been listed now: every path lies below it.
  note_newer_listing(clock_, "/");
}

void LocalRenewals::forget(std::string_view path) {
  std::lock_guard lock(mutex_);
  // Only an exact path match goes; `record_change` also drops what lies below.
  std::erase_if(renewed_, [path](const auto& entry) { return entry.second.path == path; });
}

void LocalRenewals::listing_applied(const Ticket& fetched, std::string_view path) {
  std::lock_guard lock(mutex_);
  std::erase_if(renewed_, [&](const auto& entry) {
    const Renewal& renewal = entry.second;
    // Renewals made after the ticket was taken are ones its listing could not show, so they stay.
    if (renewal.at > fetched.since_) return false;
    const auto split = split_path(renewal.path);
    // Listing /d judges renewals of /d and /d/f, but not /d/e/f.
    if (renewal.path != path && !(split && split->first == path)) return false;
    // Kept at the renewal's own stamp, so exactly the tickets older than the renewal, which it
    // would have patched, are refetched.
    note_in_order(LocalChange{renewal.at, renewal.path, LocalChange::Kind::superseded, std::nullopt});
    return true;
  });
  // This ticket is still in `fetching_` while the caller holds it, so the set is not empty; an
  // entry is needed only when a live ticket is older.
  if (*fetching_.begin() < fetched.since_) note_newer_listing(fetched.since_, path);
}

void LocalRenewals::supersede(Ino ino, std::uint64_t since) {
  auto found = renewed_.find(ino);
  if (found == renewed_.end() || found->second.at <= since) return;
  const Renewal& renewal = found->second;
  note_in_order(LocalChange{renewal.at, renewal.path, LocalChange::Kind::superseded, std::nullopt});
  renewed_.erase(found);
}

void LocalRenewals::note_newer_listing(std::uint64_t at, std::string_view path) {
  // The latest listing of a path reaches every ticket that an earlier one reached, so one entry
  // per path is kept however often the path is listed while an old listing is on its way.
  const auto same = std::find_if(changes_.begin(), changes_.end(), [path](const LocalChange& c) {
    return c.kind == LocalChange::Kind::newer_listing && c.path == path;
  });
  if (same != changes_.end()) {
    // An entry at the same or a later stamp already reaches every ticket this one would; a staler
    // one is replaced.
    if (same->at >= at) return;
    changes_.erase(same);
  }
  note_in_order(LocalChange{at, std::string(path), LocalChange::Kind::newer_listing, std::nullopt});
}

void LocalRenewals::note_in_order(LocalChange change) {
  const auto later = std::find_if(changes_.begin(), changes_.end(),
                                  [&change](const LocalChange& c) { return c.at > change.at; });
  changes_.insert(later, std::move(change));
}

void LocalRenewals::end_fetch(std::uint64_t since) {
  std::lock_guard lock(mutex_);
  fetching_.erase(fetching_.find(since));
  if (fetching_.empty()) {
    renewed_.clear();
    changes_.clear();
    return;
  }
  const std::uint64_t oldest = *fetching_.begin();
  // Entries at or before the oldest live ticket predate every remaining listing.
  std::erase_if(renewed_, [oldest](const auto& entry) { return entry.second.at <= oldest; });
  std::erase_if(changes_, [oldest](const LocalChange& change) { return change.at <= oldest; });
}

Expected<void, Errno> renew_file_slot(NodeTable& table, LocalRenewals& renewals, std::string_view path,
                                      const NodeInfo& session_info, const std::optional<std::string>& replaced,
                                      bool carry_version) {
  auto renewed = update_entry_attrs(table, path, session_info.node_id, session_info.attr,
                                    carry_version ? session_info.version : std::nullopt);
  if (!renewed) return renewed;
  const auto ino = table.paths.ino_of(path);
  // A path with no inode leaves nothing to record, and the update still counts as done.
  if (!ino) return {};
  const NodeEntry* slot = table.slots.find(*ino);
  if (!slot) {
    NodeInfo info = session_info;
    info.attr.ino = *ino;
    renewals.record(*ino, path, info, replaced);
  } else if (const auto* file = std::get_if<File>(slot); file && file->info.node_id() == session_info.node_id) {
    renewals.record(*ino, path, file->info, replaced);
  }
  return {};
}

}  // namespace vorn::fs
