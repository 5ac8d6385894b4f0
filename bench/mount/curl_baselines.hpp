// The baselines that curl gives against the emulator, each timed in seconds: the same calls the
// program makes, made by a plain HTTP client. Nothing on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "curl_ranges.hpp"
#include "emulator/emulator.hpp"

namespace vorn::bench {

// Runs a shell command; its standard output.
std::string capture(const std::string& command);

// The signed URL of a node's body (not timed).
std::optional<std::string> signed_url(const emulator::Emulator& emu, std::uint64_t node_id);

// The metadata service's listing call for `path`, its answer into /dev/null.
std::optional<double> curl_listing(const emulator::Emulator& emu, const std::string& path);

// An upload of `parts` (files holding the plan's parts in order) to `path`: start, each part
// PUT in turn over one connection, end.
std::optional<double> curl_upload(const emulator::Emulator& emu, const std::string& path,
                                  const std::vector<std::string>& parts);

}  // namespace vorn::bench
