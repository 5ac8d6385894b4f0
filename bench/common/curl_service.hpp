// The metadata service's calls made with curl against the emulator at `base` (its base URL):
// the baselines of the benches, and the signed URLs they fetch bodies from. Remote paths are
// the service's own (zarnik://...). Nothing on failure.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "curl_ranges.hpp"

namespace vorn::bench {

inline constexpr const char* kPurpose = R"({"purpose":"{\"method\":\"vorn-fuse\"}"})";

// Runs a shell command; its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The JSON string values after `"key":` in `json`: one for a string, each element for an array
// of strings (the emulator's texts need no unescaping).
inline std::vector<std::string> strings_after(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return out;
  at += key.size() + 3;
  const bool array = at < json.size() && json[at] == '[';
  const auto stop = array ? json.find(']', at) : json.find_first_of(",}", json.find('"', at) + 1);
  for (;;) {
    const auto open = json.find('"', at);
    if (open == std::string::npos || open > stop) break;
    const auto close = json.find('"', open + 1);
    if (close == std::string::npos) break;
    out.push_back(json.substr(open + 1, close - open - 1));
    at = close + 1;
    if (!array) break;
  }
  return out;
}

// The shell command that POSTs `body` to `route` of the service.
inline std::string post_command(const std::string& base, const std::string& route, const std::string& body) {
  return "curl -s -f -X POST -H 'Content-Type: application/json' -H 'Authorization: Zarnik-SDK-Token bench' "
         "--data-binary '" + body + "' " + base + route;
}

// The signed URL of a node's body (not timed).
inline std::optional<std::string> signed_url(const std::string& base, std::uint64_t node_id) {
  const auto urls = strings_after(
      capture(post_command(base, "/vorn/get-signed-url",
                           "{\"node_id\":\"" + std::to_string(node_id) + "\",\"egress_event_data\":" + kPurpose + "}")),
      "url");
  if (urls.empty()) return std::nullopt;
  return urls.front();
}

// The listing call for `remote_path`, its answer into /dev/null.
inline std::optional<double> curl_listing(const std::string& base, const std::string& remote_path) {
  return timed(post_command(base, "/fuse/get-subtree", "{\"path\":\"" + remote_path + "\"}") + " -o /dev/null");
}

// An upload of `parts` (files holding the plan's parts in order) to `remote_path`: start, each
// part PUT in turn over one connection, end.
inline std::optional<double> curl_upload(const std::string& base, const std::string& remote_path,
                                         const std::vector<std::string>& parts) {
  const auto start = std::chrono::steady_clock::now();
  const std::string started =
      capture(post_command(base, "/vorn/start-upload",
                           "{\"path\":\"" + remote_path + "\",\"content_type\":\"application/octet-stream\",\"part_count\":" +
                               std::to_string(parts.size()) + ",\"ingress_event_data\":" + kPurpose + "}"));
  const auto upload_id = strings_after(started, "upload_id");
  const auto urls = strings_after(started, "urls");
  if (upload_id.empty() || urls.size() != parts.size()) return std::nullopt;

  const std::string config =
      std::filesystem::temp_directory_path() / ("vorn-bench-curl-parts-" + std::to_string(::getpid()));
  {
    std::ofstream out(config);
    out << "silent\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out << "next\n";
      out << "fail\nheader = \"Expect:\"\nupload-file = \"" << parts[i] << "\"\nurl = \"" << urls[i]
          << "\"\noutput = \"/dev/null\"\nwrite-out = \"%header{etag}\\n\"\n";
    }
  }
  const std::string etags = capture("curl -s --no-progress-meter -K " + config);
  std::remove(config.c_str());

  std::string list;
  std::size_t number = 0;
  std::istringstream lines(etags);
  for (std::string etag; std::getline(lines, etag);) {
    if (etag.empty()) continue;
    std::string escaped;
    for (char c : etag) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    if (number > 0) list += ",";
    ++number;
    list += "{\"ETag\":\"" + escaped + "\",\"PartNumber\":" + std::to_string(number) + "}";
  }
  if (number != parts.size()) return std::nullopt;
  const std::string ended =
      capture(post_command(base, "/vorn/end-upload",
                           "{\"path\":\"" + remote_path + "\",\"upload_id\":\"" + upload_id.front() + "\",\"parts\":[" +
                               list + "],\"ingress_event_data\":" + kPurpose + "}"));
  if (strings_after(ended, "version_id").empty()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vorn::bench
