// The in-process work of a cold listing of 100,000 files, without a mount or a network: the
// body (as the emulator writes it) checked as UTF-8, read as a GetSubtreeResponse and applied
// to a fresh node table with `update_entry`, each step timed on its own. The baseline is
// Boost.JSON parsing the same bytes into a DOM (what a general reader costs). Informational
// rows only: the goal is the mount bench's cold `find`.
//   fs_listing_apply_bench [--entries N]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // header-only Boost.JSON, compiled here once

#include "bench_rows.hpp"
#include "fs/fs_state.hpp"
#include "fs/node_table.hpp"
#include "http/client.hpp"
#include "rest/records.hpp"
#include "json/utf8.hpp"

namespace {

using namespace vorn;

constexpr int kTries = 5;

// One child as the emulator writes it (same keys, same order, similar texts).
void append_child(std::string& out, std::uint64_t id, std::size_t i) {
  const std::string time = "\"2026-12-14T23:28:13.415877370Z\"";
  out += "{\"id\":" + std::to_string(id) + ",\"name\":\"f" + std::to_string(i) +
         "\",\"type\":\"obj\",\"removed\":false,\"pending\":false,\"vorn_object_meta\":{\"content_type\":"
         "\"application/octet-stream\",\"content_size\":0,\"version_id\":\"ver-" +
         std::to_string(id) + "\",\"access_time\":" + time + ",\"modify_time\":" + time + ",\"birth_time\":" + time +
         "}}";
}

std::string listing_body(std::size_t entries) {
  std::string body =
      "{\"parent_node\":{\"id\":2,\"name\":\"d\",\"type\":\"dir\",\"removed\":false,\"pending\":false,"
      "\"vorn_object_meta\":null},\"children\":[";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i) body += ',';
    append_child(body, 1000 + i, i);
  }
  body += "]}";
  return body;
}

// CPU time of this thread (page faults included): the machine is shared, and time spent
// waiting for a processor is not the code's.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
double best_seconds(F&& step) {
  double best = 1e9;
  for (int i = 0; i < kTries; ++i) {
    const double start = thread_seconds();
    if (!step()) return -1;
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

void print(const char* what, double seconds) { std::printf("  %-44s %8.1f ms\n", what, seconds * 1e3); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 100'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const std::string body = listing_body(entries);
  std::printf("listing of %zu files, %zu bytes; best of %d\n", entries, body.size(), kTries);

  // As get_subtree takes a body in: checked where it stands, copied only to repair it.
  const double text = best_seconds([&] { return json::is_valid_utf8(body); });
  const double read = best_seconds([&] { return rest::read_get_subtree_response(body).has_value(); });
  const double dom = best_seconds([&] {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return !ec;
  });
  const auto response = rest::read_get_subtree_response(body);
  if (!response) return 1;

  boost::asio::io_context io;
  const double apply = best_seconds([&] {
    auto state = fs::make_fs_state(
        rest::RemoteServices{"http://127.0.0.1:9", "http://127.0.0.1:9", "", "", http::HttpClient(io.get_executor()), 1},
        false);
    auto table = state->table.try_write();
    return table && fs::update_entry(**table, state->inode_counter, "/d", *response).has_value();
  });
  print("body checked as UTF-8", text);
  print("text to GetSubtreeResponse", read);
  print("update_entry into a fresh table", apply);
  print("baseline: boost::json::parse of the body", dom);
  bench::report(bench::time_ratio("listing of 100,000: text, read and apply", text + read + apply,
                                  "boost::json::parse", dom, 0, bench::GoalKind::none));
  return 0;
}
