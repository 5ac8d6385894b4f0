// The value types of NFS version 3 (RFC 1813) that the server and the filesystem it serves
// exchange: status codes, attributes, attribute changes and directory entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace vorn::nfs_server {

// nfsstat3.
enum class NfsStatus : std::uint32_t {
  ok = 0,
  perm = 1,
  noent = 2,
  io = 5,
  nxio = 6,
  acces = 13,
  exist = 17,
  xdev = 18,
  nodev = 19,
  notdir = 20,
  isdir = 21,
  inval = 22,
  fbig = 27,
  nospc = 28,
  rofs = 30,
  mlink = 31,
  nametoolong = 63,
  notempty = 66,
  dquot = 69,
  stale = 70,
  remote = 71,
  badhandle = 10001,
  not_sync = 10002,
  bad_cookie = 10003,
  notsupp = 10004,
  toosmall = 10005,
  serverfault = 10006,
  badtype = 10007,
  jukebox = 10008,
};

// A filesystem operation's value, or the status that answers the client instead.
template <class T>
using NfsResult = Expected<T, NfsStatus>;

// fileid3: what the filesystem calls its files; the server turns them into file handles.
using FileId = std::uint64_t;

// ftype3.
enum class FileType : std::uint32_t { reg = 1, dir = 2, blk = 3, chr = 4, lnk = 5, sock = 6, fifo = 7 };

// nfstime3.
struct NfsTime {
  std::uint32_t seconds = 0;
  std::uint32_t nseconds = 0;
  friend bool operator==(const NfsTime&, const NfsTime&) = default;
};

// fattr3, field for field.
struct FileAttr {
  FileType type = FileType::reg;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  std::uint32_t rdev_major = 0;
  std::uint32_t rdev_minor = 0;
  std::uint64_t fsid = 0;
  FileId fileid = 0;
  NfsTime atime;
  NfsTime mtime;
  NfsTime ctime;
  friend bool operator==(const FileAttr&, const FileAttr&) = default;
};

// How sattr3 sets a time.
enum class SetTime : std::uint32_t { dont_change = 0, server_time = 1, client_time = 2 };

// sattr3: the attributes a client asks to set; absent members stay as they are.
struct SetAttr {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> size;
  SetTime atime_how = SetTime::dont_change;
  NfsTime atime;
  SetTime mtime_how = SetTime::dont_change;
  NfsTime mtime;
};

struct ReadResult {
  std::vector<char> data;
  bool eof = false;
};

// A READ answered without waiting: its result, and the file's attributes after it (a failure
// leaves them out of the reply).
struct ReadAtOnce {
  NfsResult<ReadResult> read;
  NfsResult<FileAttr> attr;
};

struct DirEntry {
  FileId fileid = 0;
  std::string name;
  FileAttr attr;
};

// One page of a directory: the entries after the start point and whether it reached the end.
struct ReaddirResult {
  std::vector<DirEntry> entries;
  bool end = false;
};

struct CreatedNode {
  FileId fileid = 0;
  FileAttr attr;
};

}  // namespace vorn::nfs_server
