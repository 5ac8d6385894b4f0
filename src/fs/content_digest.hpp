// A digest of everything a file holds, for telling whether its bytes changed where no change of
// its size or times shows it.
#pragma once

#include <array>

#include "base/expected.hpp"

namespace vorn::fs {

// SHA-256: a collision would let a change go unuploaded.
using ContentDigest = std::array<unsigned char, 32>;

// The digest of the bytes of `fd` from offset 0 to its end, read by position (its offset stays).
// The errno of a failed read.
Expected<ContentDigest, Errno> digest_of_file(int fd);

}  // namespace vorn::fs
