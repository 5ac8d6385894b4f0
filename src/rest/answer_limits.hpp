// The most bytes of one answer that the calls to the remote services read. An answer longer
// than that fails the call with EIO instead of growing the process without end: a service or a
// proxy in front of it that never ends its answer must not take the mount, and the writes it
// has not sent yet, down with it.
#pragma once

#include <cstdint>

namespace vorn::rest {

// Every answer but a listing, error bodies included. The largest real one is the start of an
// upload of 10,000 parts: one signed URL each, about 20 MiB.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{64} << 20;

// A listing of 100,000 children is about 30 MiB, so this holds about 3.5 million children of
// one directory, more than the node table can usefully hold in memory at once.
inline constexpr std::uint64_t kMaxListingBytes = std::uint64_t{1} << 30;

}  // namespace vorn::rest
