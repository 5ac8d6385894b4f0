/*
 * Stores a NodeInfo compactly: fixed fields for the attributes that vary, with the rest rebuilt by
 * usual_attr on each read. set_attr compares the incoming attributes with what usual_attr makes of
 * the kept fields, and keeps a full copy in unusual_ only when they differ. The version is held
 * inline for up to 15 bytes, or otherwise in a heap block prefixed with its length, and
 * version_length_ tells which. Copy and move go through set_version and free_version, so that heap
 * block has exactly one owner.
 */
#include "fs/node_record.hpp"

#include <cstring>
#include <utility>

namespace vorn::fs {
namespace {

// What `node_attr` gives every node besides the fields a record keeps.
NodeAttr usual_attr(Ino ino, std::uint64_t size, Timestamp atime, Timestamp mtime, Timestamp crtime,
                    std::uint16_t perm, FileKind kind) {
  NodeAttr attr;
  attr.atime = atime;
  attr.mtime = mtime;
  // ctime equals mtime and nlink follows kind, matching what node_attr sets for every listed node.
  attr.ctime = mtime;
  attr.crtime = crtime;
  attr.ino = ino;
  attr.size = size;
  attr.blocks = kReportedBlocks;
  attr.nlink = kind == FileKind::Directory ? 2 : 1;
  attr.blksize = kBlockSize;
  attr.perm = perm;
  attr.kind = kind;
  return attr;
}

}  // namespace

NodeRecord::NodeRecord(const NodeInfo& info) : node_id_(info.node_id) {
  set_attr(info.attr);
  set_version(info.version);
}

NodeRecord::NodeRecord(const NodeRecord& other)
    : unusual_(other.unusual_ ? std::make_unique<NodeAttr>(*other.unusual_) : nullptr) {
  copy_fixed_from(other);
  copy_version_from(other);
}

// The members start from their initializers, so version_length_ is kNoVersion and the move
// assignment's free_version deletes nothing.
NodeRecord::NodeRecord(NodeRecord&& other) noexcept { *this = std::move(other); }

NodeRecord& NodeRecord::operator=(const NodeRecord& other) {
  // The temporary copy is built before anything is changed, so a failing allocation leaves *this
  // as it was.
  if (this != &other) *this = NodeRecord(other);
  return *this;
}

NodeRecord& NodeRecord::operator=(NodeRecord&& other) noexcept {
  if (this == &other) return *this;
  free_version();
  copy_fixed_from(other);
  // Marking `other` kNoVersion hands over any heap block, so other's destructor frees nothing. The
  // union is then copied raw, whether it holds bytes or a pointer.
  version_length_ = std::exchange(other.version_length_, kNoVersion);
  version_ = other.version_;
  unusual_ = std::move(other.unusual_);
  return *this;
}

void NodeRecord::copy_fixed_from(const NodeRecord& other) noexcept {
  node_id_ = other.node_id_;
  size_ = other.size_;
  ino_ = other.ino_;
  atime_sec_ = other.atime_sec_;
  mtime_sec_ = other.mtime_sec_;
  crtime_sec_ = other.crtime_sec_;
  atime_nsec_ = other.atime_nsec_;
  mtime_nsec_ = other.mtime_nsec_;
  crtime_nsec_ = other.crtime_nsec_;
  perm_ = other.perm_;
  kind_ = other.kind_;
}

NodeRecord::~NodeRecord() { free_version(); }

NodeRecord::operator NodeInfo() const { return NodeInfo{version(), attr(), node_id_}; }

NodeAttr NodeRecord::attr() const {
  if (unusual_) return *unusual_;
  return usual_attr(ino_, size_, Timestamp{atime_sec_, atime_nsec_}, Timestamp{mtime_sec_, mtime_nsec_},
                    Timestamp{crtime_sec_, crtime_nsec_}, perm_, kind_);
}

std::optional<std::string> NodeRecord::version() const {
  auto text = version_text();
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool NodeRecord::has_version(const std::optional<std::string>& version) const {
  auto text = version_text();
  if (!text || !version) return !text && !version;
  return *text == *version;
}

void NodeRecord::set_attr(const NodeAttr& attr) {
  size_ = attr.size;
  ino_ = attr.ino;
  atime_sec_ = attr.atime.sec;
  atime_nsec_ = attr.atime.nsec;
  mtime_sec_ = attr.mtime.sec;
  mtime_nsec_ = attr.mtime.nsec;
  crtime_sec_ = attr.crtime.sec;
  crtime_nsec_ = attr.crtime.nsec;
  perm_ = attr.perm;
  kind_ = attr.kind;
  // A file from node_attr (blocks 512, nlink 1, blksize 4096, ctime equal to mtime) matches, so no
  // copy is kept. A session's attributes with a statx ctime that differs from mtime get a full
  // copy.
  if (usual_attr(attr.ino, attr.size, attr.atime, attr.mtime, attr.crtime, attr.perm, attr.kind) == attr) {
    unusual_.reset();
  } else {
    unusual_ = std::make_unique<NodeAttr>(attr);
  }
}

void NodeRecord::set_version(std::optional<std::string> version) {
  free_version();
  if (!version) return;
  // Up to 15 bytes are held inline, and such a length never collides with the two markers 0xFE and
  // 0xFF.
  if (version->size() <= kInlineVersion) {
    std::memcpy(version_.bytes, version->data(), version->size());
    version_length_ = static_cast<std::uint8_t>(version->size());
    return;
  }
  // The uint32 length prefix is read back with memcpy in version_text.
  const auto length = static_cast<std::uint32_t>(version->size());
  version_.heap = new char[sizeof length + length];
  std::memcpy(version_.heap, &length, sizeof length);
  std::memcpy(version_.heap + sizeof length, version->data(), length);
  version_length_ = kHeapVersion;
}

std::optional<std::string_view> NodeRecord::version_text() const {
  if (version_length_ == kNoVersion) return std::nullopt;
  if (version_length_ != kHeapVersion) return std::string_view(version_.bytes, version_length_);
  std::uint32_t length = 0;
  std::memcpy(&length, version_.heap, sizeof length);
  return std::string_view(version_.heap + sizeof length, length);
}

void NodeRecord::free_version() {
  // Only a heap version owns memory.
  if (version_length_ == kHeapVersion) delete[] version_.heap;
  version_length_ = kNoVersion;
}

void NodeRecord::copy_version_from(const NodeRecord& other) {
  auto text = other.version_text();
  // The copy goes through a std::string, since a raw union copy would leave both records owning
  // the same heap block.
  set_version(text ? std::optional<std::string>(std::string(*text)) : std::nullopt);
}

}  // namespace vorn::fs
