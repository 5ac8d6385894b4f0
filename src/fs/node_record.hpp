// A NodeInfo as an inode slot keeps it. The cache holds one per node and a mount may cache
// millions, so the record keeps only what varies between nodes (88 bytes instead of 168): the
// node id, size, inode number, three times, permissions, kind and a version of up to 15 bytes
// inline. Everything else is what `node_attr` makes of every listed node; attributes of another
// shape (a session's, after local writes) are kept whole beside the record. Either way the
// record gives back exactly the NodeInfo it was made from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/node_attr.hpp"

namespace vorn::fs {

class NodeRecord {
 public:
  NodeRecord() : NodeRecord(NodeInfo{}) {}
  // Implicit both ways: slots are written from, and read as, the NodeInfo of listings and
  // sessions.
  NodeRecord(const NodeInfo& info);
  NodeRecord(const NodeRecord& other);
  NodeRecord(NodeRecord&& other) noexcept;
  NodeRecord& operator=(const NodeRecord& other);
  NodeRecord& operator=(NodeRecord&& other) noexcept;
  ~NodeRecord();

  // The NodeInfo this record was made from (or last set to).
  operator NodeInfo() const;
  NodeAttr attr() const;
  FileKind kind() const { return unusual_ ? unusual_->kind : kind_; }
  std::uint64_t node_id() const { return node_id_; }
  std::optional<std::string> version() const;
  // Whether the record's version is `version` (both absent counts as equal), without a copy.
  bool has_version(const std::optional<std::string>& version) const;

  void set_attr(const NodeAttr& attr);
  void set_version(std::optional<std::string> version);

 private:
  static constexpr std::uint8_t kInlineVersion = 15;
  static constexpr std::uint8_t kNoVersion = 0xFE;
  static constexpr std::uint8_t kHeapVersion = 0xFF;

  std::optional<std::string_view> version_text() const;
  void free_version();
  void copy_version_from(const NodeRecord& other);
  // Every field but the version and the unusual attributes, which own memory.
  void copy_fixed_from(const NodeRecord& other) noexcept;

  std::uint64_t node_id_ = 0;
  std::uint64_t size_ = 0;
  Ino ino_ = 0;
  std::int64_t atime_sec_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::int64_t crtime_sec_ = 0;
  std::uint32_t atime_nsec_ = 0;
  std::uint32_t mtime_nsec_ = 0;
  std::uint32_t crtime_nsec_ = 0;
  std::uint16_t perm_ = 0;
  FileKind kind_ = FileKind::RegularFile;
  // kNoVersion, kHeapVersion, or the length of the version held in `version_.bytes`.
  std::uint8_t version_length_ = kNoVersion;
  union {
    char bytes[16];
    char* heap;  // a std::uint32_t length, then the bytes
  } version_{};
  // The whole attributes, when they are not of the shape `node_attr` gives (the attribute
  // fields above are then unused).
  std::unique_ptr<NodeAttr> unusual_;
};

}  // namespace vorn::fs
