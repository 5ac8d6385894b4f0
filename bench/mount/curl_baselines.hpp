// The baselines that curl gives against an emulator of this process, each timed in seconds: the
// same calls the program makes, made by a plain HTTP client. Nothing on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "curl_service.hpp"
#include "emulator/emulator.hpp"

namespace vorn::bench {

inline std::optional<std::string> signed_url(const emulator::Emulator& emu, std::uint64_t node_id) {
  return signed_url(emu.base_url(), node_id);
}

inline std::optional<double> curl_listing(const emulator::Emulator& emu, const std::string& path) {
  return curl_listing(emu.base_url(), emu.remote_uri(path));
}

inline std::optional<double> curl_upload(const emulator::Emulator& emu, const std::string& path,
                                         const std::vector<std::string>& parts) {
  return curl_upload(emu.base_url(), emu.remote_uri(path), parts);
}

}  // namespace vorn::bench
