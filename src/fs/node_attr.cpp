/*
 * Turns metadata-service node records and statx results into the NodeAttr the front ends report.
 * node_attr classifies a node, following a link to its final target, and takes kind, permissions
 * and link count from that. It takes size and times from the object metadata. backing_file_attr
 * later overwrites size and times from a local file's statx, which read_file_meta fetches by
 * descriptor.
 */
#include "fs/node_attr.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "rest/records.hpp"

namespace vorn::fs {

namespace {

// Every kind but link and obj counts as a directory. A value outside the enum falls past the
// switch to false, so it is shown as a file.
bool is_directory_type(rest::VornNodeType::Kind kind) {
  switch (kind) {
    case rest::VornNodeType::Kind::dir:
    case rest::VornNodeType::Kind::account_root:
    case rest::VornNodeType::Kind::mount:
    case rest::VornNodeType::Kind::mount_gcp:
    case rest::VornNodeType::Kind::mount_azure:
      return true;
    case rest::VornNodeType::Kind::link:
    case rest::VornNodeType::Kind::obj:
      return false;
  }
  return false;
}

// read_only drops the write bits (0555) and append_only the read bits (0333). none, or any value
// outside the enum, gives 0777.
std::uint16_t file_perm(rest::AccessLevel level) {
  switch (level) {
    case rest::AccessLevel::read_only:
      return 0555;
    case rest::AccessLevel::append_only:
      return 0333;
    case rest::AccessLevel::none:
      break;
  }
  return 0777;
}

Timestamp to_timestamp(const std::optional<rest::Timestamp>& t) {
  if (!t) return {};
  return Timestamp{t->secs, t->nanos};
}

// Access time falls back to modify time, then to birth time. With none present the result is the
// empty `c`, which to_timestamp turns into zero.
const std::optional<rest::Timestamp>& first_of(const std::optional<rest::Timestamp>& a,
                                              const std::optional<rest::Timestamp>& b,
                                              const std::optional<rest::Timestamp>& c) {
  return a ? a : (b ? b : c);
}

Timestamp from_statx(const struct statx_timestamp& t) {
  // A nanosecond count past 999,999,999 would break Timestamp's range, so it becomes 0 rather than
  // carrying into the seconds.
  return Timestamp{t.tv_sec, t.tv_nsec <= 999'999'999U ? t.tv_nsec : 0U};
}

}  // namespace

bool is_removed(const rest::ApiVornNode& node) { return node.removed.value_or(false); }

Expected<NodeInfo, Errno> node_attr(Ino ino, const rest::ApiVornNode& node) {
  if (is_removed(node)) return unexpected(EIO);

  // A link reports what it finally stands for: size, times and (for a file) permissions come
  // from the target; identity and version stay the link's own.
  const rest::ApiVornNode* described = &node;
  if (node.type.is_link()) {
    described = node.type.final_link_target();
    if (!described || described->type.is_link()) return unexpected(EIO);
  }

  NodeInfo info;
  NodeAttr& attr = info.attr;
  if (is_directory_type(described->type.kind())) {
    attr.kind = FileKind::Directory;
    attr.perm = kDirPerm;
    attr.nlink = 2;
  } else {
    attr.kind = FileKind::RegularFile;
    attr.perm = file_perm(described->access_level);
    attr.nlink = 1;
  }

  // Without object metadata, size and all times stay zero.
  if (const auto& meta = described->vorn_object_meta) {
    attr.size = meta->content_size.value_or(0);
    attr.atime = to_timestamp(first_of(meta->access_time, meta->modify_time, meta->birth_time));
    attr.mtime = to_timestamp(meta->modify_time ? meta->modify_time : meta->birth_time);
    attr.crtime = to_timestamp(meta->birth_time);
  }
  // With no change time of its own, ctime mirrors mtime, as usual_attr in node_record.cpp also
  // assumes.
  attr.ctime = attr.mtime;
  attr.blocks = kReportedBlocks;
  attr.blksize = kBlockSize;
  attr.ino = ino;

  // Version and id come from `node`, not `described`, so a link keeps its own version even while
  // its target's attributes are shown.
  if (node.vorn_object_meta && node.vorn_object_meta->version_id) info.version = *node.vorn_object_meta->version_id;
  info.node_id = node.id;
  return info;
}

void backing_file_attr(NodeAttr& attr, const struct statx& meta) {
  attr.size = meta.stx_size;
  attr.atime = from_statx(meta.stx_atime);
  attr.mtime = from_statx(meta.stx_mtime);
  attr.ctime = from_statx(meta.stx_ctime);
  // Birth time is renewed only when statx reports it; otherwise crtime keeps its previous value.
  if (meta.stx_mask & STATX_BTIME) attr.crtime = from_statx(meta.stx_btime);
}

Expected<struct statx, Errno> read_file_meta(int fd) {
  struct statx meta {};
  // AT_EMPTY_PATH with an empty path makes statx describe `fd` itself. errno is read at once,
  // before another call can change it.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &meta) != 0) return unexpected(to_errno(errno));
  return meta;
}


}  // namespace vorn::fs
