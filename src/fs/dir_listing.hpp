// Directory listings built from a locked node table: the FUSE-side readdir listing with its
// resume rules, the cursor a directory handle keeps between replies, and the NFS-side child
// listing. The operations of operations.hpp run them under the table lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "fs/node_table.hpp"
#include "fs/operations.hpp"

namespace vorn::fs {

// Where a listing starts, as read from the request and the handle under the table lock.
struct ListingStart {
  std::int64_t offset = 0;
  // Resume strictly after this child name (with a non-zero offset).
  std::optional<std::string> after_name;
  // The offset of the first child of a listing that resumes by name.
  std::int64_t first_child_offset = 3;
  // Set when the number of entries from this start to the end is already known from the reply
  // this start lies in: valid only while the directory's slots are unchanged.
  std::optional<std::uint64_t> known_remaining;
  Ino known_dir = 0;
  std::uint64_t known_slots_version = 0;
  // When the request lies inside the last reply: that reply's child entries after it, which the
  // reader may or may not have taken. Met again in the same order, they keep their offsets, so an
  // offset the reader kept still names its entry and the handle does not keep them twice.
  // Points into the handle's last reply: used only in the same hold of the handle.
  std::span<const DirReplyMark> reusable;
};

// Reads a request's start from the handle (null for a handle the table does not hold).
// A request whose offset names an entry inside the handle's last reply other than its last one,
// or a child entry delivered before it, resumes right after that entry (after "." or ".." with
// every child, numbered on from the last one delivered); every other request resumes after the
// handle's `last_name` (any non-zero offset) or, without one, by position.
ListingStart listing_start(const DirHandle* handle, std::int64_t offset);

// What a listing put into a reply.
struct DirListing {
  // Offset and name of each entry the replier took, in order.
  std::vector<DirReplyMark> sent;
  // Every entry from the start to the end of the directory, taken or not.
  std::uint64_t entry_count = 0;
  // What a handle needs to resume from a reply of these entries without a scan.
  Ino dir = 0;
  std::uint64_t slots_version = 0;
  // The children were numbered by position (from the first child), not on from a name.
  bool numbered_by_position = true;
};

// The listing rule over a locked table: "." and ".." for offsets 0 and 1, then the children in
// name order, child n of the walk (from 0) at offset n + 3 (n + `first_child_offset` when it
// resumes by name), `Missing` children left out but counted. Each entry is offered to `add`
// until it takes no more; the rest are only counted.
// ENOENT without a slot or for `Missing`, ENOTDIR for a file, EIO when the children are not
// listed, the parent cannot be resolved or a child from the start on has no slot.
Expected<DirListing, Errno> readdir_listing(const NodeTable& table, Ino ino, const ListingStart& start,
                                            DirReplier add);

// Files what a reply carried into the handle: the last child name becomes `last_name` (a reply
// of only "." and ".." leaves it), the reply becomes the window that the next request may
// resume inside, and its children join those delivered (those that kept the offset they were
// delivered with before are there already). The listing's names are moved out.
void remember_reply(DirHandle& handle, DirListing&& listing);

// Children of a listed directory after the child whose inode is `start_after` (0: from the
// first; a child that has left the directory: after its name), at most `max_entries`, `Missing`
// children passed over. ENOENT without a slot or for
// `Missing`, ENOTDIR for a file, EIO when the children are not listed, a child has no slot or
// its attributes are neither a directory's nor a regular file's.
Expected<ChildListing, Errno> list_children(const NodeTable& table, Ino dir, Ino start_after,
                                            std::size_t max_entries);

}  // namespace vorn::fs
