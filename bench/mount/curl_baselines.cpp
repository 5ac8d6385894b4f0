/*
 * Gives each call the program makes to the emulator a plain-client baseline by running curl
 * through a shell. `post_command` builds a curl POST with a JSON body, `capture` runs any command
 * and collects its standard output, and `strings_after` picks string values out of the reply by
 * scanning for a key. `signed_url` and `curl_upload` chain these, while `curl_listing` hands its
 * command to `timed`. `curl_upload` times start-upload, every part sent through one curl config
 * file, and end-upload with the returned ETags.
 */
#include "curl_baselines.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transfer/transfer_plan.hpp"

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The purpose is itself a JSON document held as an escaped string, and it is spliced in as the
// event data of each call.
constexpr const char* kPurpose = R"({"purpose":"{\"method\":\"vorn-fuse\"}"})";

// With -f, curl prints nothing on an HTTP error, so the reply is empty and a parse of it finds no
// values.
std::string post_command(const emulator::Emulator& emu, const std::string& route, const std::string& body) {
  return "curl -s -f -X POST -H 'Content-Type: application/json' -H 'Authorization: Zarnik-SDK-Token bench' "
         "--data-binary '" + body + "' " + emu.base_url() + route;
}

// The JSON string values that follow `"key":` in `json`: one for a string, each element for an
// array of strings (the emulator's texts need no unescaping).
std::vector<std::string> strings_after(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  auto at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return out;
  // Skips the quote, key, quote and colon: for {"url":"x"} the key is found at 1, `at` becomes 7
  // on the value's opening quote, `stop` lands on the '}' at 10, and "x" is taken.
  at += key.size() + 3;
  const bool array = at < json.size() && json[at] == '[';
  // An array ends at its first ']'; a single string ends at the first ',' or '}' after its opening
  // quote.
  const auto stop = array ? json.find(']', at) : json.find_first_of(",}", json.find('"', at) + 1);
  while (true) {
    const auto open = json.find('"', at);
    // A quote past `stop` belongs to a later key, and an empty array has none before its ']'.
    if (open == std::string::npos || open > stop) break;
    const auto close = json.find('"', open + 1);
    if (close == std::string::npos) break;
    out.push_back(json.substr(open + 1, close - open - 1));
    at = close + 1;
    if (!array) break;
  }
  return out;
}

std::string config_path(const std::string& tag) {
  // The process id keeps runs made at once apart, and the tag keeps one run's files apart.
  return std::filesystem::temp_directory_path() / ("vorn-bench-curl-" + tag + "-" + std::to_string(::getpid()));
}

}  // namespace

// Returns whatever the command printed, or an empty string when popen fails; the command's exit
// status is ignored.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::optional<std::string> signed_url(const emulator::Emulator& emu, std::uint64_t node_id) {
  const auto urls = strings_after(
      capture(post_command(emu, "/vorn/get-signed-url",
                           "{\"node_id\":\"" + std::to_string(node_id) + "\",\"egress_event_data\":" + kPurpose + "}")),
      "url");
  if (urls.empty()) return std::nullopt;
  return urls.front();
}

std::optional<double> curl_listing(const emulator::Emulator& emu, const std::string& path) {
  return timed(post_command(emu, "/fuse/get-subtree", "{\"path\":\"" + emu.remote_uri(path) + "\"}") +
               " -o /dev/null");
}

std::optional<double> curl_upload(const emulator::Emulator& emu, const std::string& path,
                                  const std::vector<std::string>& parts) {
  // The clock starts before start-upload, so all three steps count.
  const auto start = Clock::now();
  const std::string started = capture(post_command(
      emu, "/vorn/start-upload",
      "{\"path\":\"" + emu.remote_uri(path) + "\",\"content_type\":\"application/octet-stream\",\"part_count\":" +
          std::to_string(parts.size()) + ",\"ingress_event_data\":" + kPurpose + "}"));
  const auto upload_id = strings_after(started, "upload_id");
  const auto urls = strings_after(started, "urls");
  if (upload_id.empty() || urls.size() != parts.size()) return std::nullopt;

  // Each part is one config entry, with `next` between entries, so a single curl sends the parts
  // in turn, and write-out prints each reply's etag header on a line of its own.
  const std::string config = config_path("parts");
  {
    // The inner scope closes the stream, writing the file out before curl reads it.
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
  // Part numbers count from 1 in the order of the non-empty lines, which is the order of the
  // parts.
  for (std::size_t at = 0; at < etags.size();) {
    const auto end = etags.find('\n', at);
    std::string etag = etags.substr(at, end - at);
    at = end == std::string::npos ? etags.size() : end + 1;
    if (etag.empty()) continue;
    std::string escaped;
    for (char c : etag) {
      if (c == '"') escaped += "\\\"";  // single shell quotes keep the backslash as it is
      else escaped += c;
    }
    if (number > 0) list += ",";
    ++number;
    list += "{\"ETag\":\"" + escaped + "\",\"PartNumber\":" + std::to_string(number) + "}";
  }
  // A part that printed no ETag leaves the count short, and the upload is given up.
  if (number != parts.size()) return std::nullopt;
  const std::string ended = capture(post_command(emu, "/vorn/end-upload",
                                                 "{\"path\":\"" + emu.remote_uri(path) + "\",\"upload_id\":\"" +
                                                     upload_id.front() + "\",\"parts\":[" + list +
                                                     "],\"ingress_event_data\":" + kPurpose + "}"));
  // The upload counts as done only when the end-upload reply carries a version_id.
  if (strings_after(ended, "version_id").empty()) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace vorn::bench
