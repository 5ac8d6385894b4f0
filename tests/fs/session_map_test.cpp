// The session map keeps a weak entry per filed session; entries of sessions that are gone must
// not pile up with every file ever opened, and live ones must stay found.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/sessions.hpp"

namespace vorn::fs {
namespace {

TEST(SessionMap, EntriesOfSessionsThatAreGoneAreSweptAndLiveOnesStay) {
  NodeTable table;
  std::vector<std::pair<SessionKey, std::shared_ptr<SessionLock>>> live;
  for (int i = 0; i < 5000; ++i) {
    NodeInfo info;
    info.node_id = static_cast<std::uint64_t>(i);
    const std::string path = "/f" + std::to_string(i);
    const SessionKey key = session_key(path, info);
    auto session = new_file_session(table, path, info, key);
    if (i % 10 == 0) {
      live.emplace_back(key, std::move(session));
    } else if (i % 10 == 1) {
      // Re-filed sessions go through the same filing.
      SessionKey moved = key;
      moved.path += ".moved";
      refile_session(table, session, key, moved);
    }
  }
  EXPECT_LE(table.sessions.size(), 3 * live.size() + 64);
  for (const auto& [key, session] : live) EXPECT_EQ(find_session(table, key), session) << key.path;
}

}  // namespace
}  // namespace vorn::fs
