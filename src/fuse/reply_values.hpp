// What the adapter tells the kernel besides the core's answers: how long the kernel may keep
// entries and attributes, the fixed statfs figures, and the core's attributes in the session
// layer's form.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/expected.hpp"
#include "fs/operations.hpp"
#include "fuse/session/attr.hpp"

namespace vorn::fuse {

// The kernel may answer lookups and stat from its own cache for this long.
inline constexpr std::chrono::nanoseconds kEntryValid = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kAttrValid = std::chrono::milliseconds(100);
inline constexpr std::uint64_t kEntryGeneration = 0;

// The remote store has no meaningful capacity figures; these keep tools such as df and cp from
// refusing to write. The name length is the core's one limit.
inline constexpr fuse_session::StatfsInfo kStatfs{
    .blocks = 100'000'000,
    .bfree = 100'000'000,
    .bavail = 100'000'000,
    .files = 100'000'000,
    .ffree = 100'000'000,
    .bsize = 131'072,
    .namelen = static_cast<std::uint32_t>(fs::kMaxNameBytes),
    .frsize = 4'096,
};

// The answer to a request that names an inode (not a name in a directory) whose path the core
// finds gone: ESTALE instead of ENOENT. The kernel then looks the path up again once and retries,
// so a name whose cached entry still leads to the inode of an old path (right after a rename,
// before the invalidation has landed) reaches the new inode; a path that is really gone still
// ends in ENOENT from that lookup.
inline Errno stale_if_gone(Errno e) { return e == ENOENT ? ESTALE : e; }

fuse_session::FileKind kind_of(fs::FileKind kind);
fuse_session::Attr attr_of(const fs::NodeAttr& attr);
fuse_session::Entry entry_of(const fs::NodeAttr& attr);

}  // namespace vorn::fuse
