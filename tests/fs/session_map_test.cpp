// The session map keeps a weak entry per filed session; entries of sessions that are gone must
// not pile up with every file ever opened, and live ones must stay found.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/sessions.hpp"

namespace vorn::fs {
namespace {

using FiledSession = std::pair<SessionKey, std::shared_ptr<SessionLock>>;

// A new session of file /f<i> (node id i), filed in `table`.
FiledSession file_numbered(NodeTable& table, int i) {
  NodeInfo info;
  info.node_id = static_cast<std::uint64_t>(i);
  const std::string path = "/f" + std::to_string(i);
  SessionKey key = session_key(path, info);
  auto session = new_file_session(table, path, info, key);
  return {std::move(key), std::move(session)};
}

TEST(SessionMap, EntriesOfSessionsThatAreGoneAreSweptAndLiveOnesStay) {
  NodeTable table;
  std::vector<FiledSession> live;
  for (int i = 0; i < 5000; ++i) {
    auto [key, session] = file_numbered(table, i);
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

// The sessions of one file share a bucket of the map whatever their version, and a stat of the
// file looks through that bucket. A file that another client keeps rewriting, opened here at
// version after version while the map is large (many files open, so sweeps are far apart), must
// not leave its bucket long with the entries of its versions that are gone: every stat of it
// would walk them all.
TEST(SessionMap, AFileOpenedAtVersionAfterVersionKeepsAShortBucket) {
  NodeTable table;
  std::vector<FiledSession> open_files;
  for (int i = 0; i < 4000; ++i) open_files.push_back(file_numbered(table, i));
  NodeInfo info;
  info.node_id = 100000;
  SessionKey key;
  std::shared_ptr<SessionLock> current;
  for (int version = 0; version < 1000; ++version) {
    info.version = "v" + std::to_string(version);
    key = session_key("/hot", info);
    // The previous version's session ends as this one is made.
    current = new_file_session(table, "/hot", info, key);
  }
  EXPECT_LE(table.sessions.bucket_size(table.sessions.bucket(key)), 4u);
  EXPECT_EQ(find_session(table, key), current);
  for (const auto& [open_key, session] : open_files) EXPECT_EQ(find_session(table, open_key), session) << open_key.path;
}

}  // namespace
}  // namespace vorn::fs
