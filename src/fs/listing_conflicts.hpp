// Whether a listing may predate a local namespace change that it would undo once applied.
//
// The listing of a path asserts three things: whether the path exists, which children a
// directory there has (by name and node id), and, through the path's existence, that each of
// its ancestors exists. A change confirmed after the listing was requested contradicts the
// listing when the listing asserts the opposite of what the change left behind.
#pragma once

#include <span>
#include <string_view>

#include "fs/local_renewals.hpp"

namespace vorn::rest {
struct GetSubtreeResponse;
}

namespace vorn::fs {

// `changes` are those confirmed since the listing of `path` was requested, oldest first. True
// when applying the listing would bring back a removed name, hide a created one, show another
// node under a name that now holds a moved or re-created one, roll back a renewal that a
// newer listing has shown, or put back what a newer listing of a related path (the path, a
// child of it, or an ancestor) has already shown: the listing must be fetched again.
bool listing_contradicts(std::string_view path, const rest::GetSubtreeResponse& listing,
                         std::span<const LocalChange> changes);

}  // namespace vorn::fs
