// Records of the metadata service: request bodies we write and responses we read.
//
// Readers take the whole body and give the record or the failure text (with its position:
// "... at line L column C"); writers give compact JSON with keys in field order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/timestamp.hpp"

namespace vorn::rest {

using json::Timestamp;

struct ApiVornNode;

// The kind of a node. A link carries the node it finally resolves to (itself possibly a link).
class VornNodeType {
 public:
  enum class Kind { dir, account_root, mount, link, mount_gcp, mount_azure, obj };

  VornNodeType() = default;
  // Any kind but link.
  explicit VornNodeType(Kind kind);
  static VornNodeType link(ApiVornNode final_link_target);

  VornNodeType(const VornNodeType& other);
  VornNodeType& operator=(const VornNodeType& other);
  VornNodeType(VornNodeType&&) noexcept = default;
  VornNodeType& operator=(VornNodeType&&) noexcept = default;
  ~VornNodeType();

  Kind kind() const { return kind_; }
  bool is_link() const { return kind_ == Kind::link; }
  // The link's target; null for every other kind.
  const ApiVornNode* final_link_target() const { return final_link_target_.get(); }
  // The kind after following links to their end.
  Kind resolved_kind() const;
  // dir, account_root, mount, mount_gcp and mount_azure (after following links).
  bool is_directory() const;

  bool operator==(const VornNodeType& other) const;

 private:
  Kind kind_ = Kind::dir;
  std::unique_ptr<ApiVornNode> final_link_target_;
};

// Restriction on a node; none means unrestricted.
enum class AccessLevel { read_only, append_only, none };

struct ApiVornObjectMeta {
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_size;
  std::optional<std::string> version_id;
  std::optional<Timestamp> access_time;
  std::optional<Timestamp> modify_time;
  std::optional<Timestamp> birth_time;
  bool operator==(const ApiVornObjectMeta&) const = default;
};

struct ApiVornNode {
  std::uint64_t id = 0;
  std::string name;
  VornNodeType type;
  std::optional<bool> removed;
  std::optional<bool> pending;
  AccessLevel access_level = AccessLevel::none;
  std::optional<ApiVornObjectMeta> vorn_object_meta;
  bool operator==(const ApiVornNode&) const = default;
};

// The children of a listing.
using NodeList = std::vector<ApiVornNode>;

struct GetSubtreeResponse {
  std::optional<ApiVornNode> parent_node;
  NodeList children;
  bool operator==(const GetSubtreeResponse&) const = default;
};

// Body of the subtree listing and variables of the path mutations.
struct PathVars {
  std::string path;
};

// The purpose record that signed-URL and upload requests carry.
struct EventData {
  std::string purpose;
  // {"method":"vorn-fuse"}
  static EventData vorn_fuse();
};

struct GetSignedUrlRequest {
  std::string node_id;  // the node's id in decimal
  EventData egress_event_data;
};

struct GetSignedUrlData {
  std::string url;
  bool operator==(const GetSignedUrlData&) const = default;
};

struct GetSignedUrlResponse {
  std::optional<GetSignedUrlData> data;
  bool operator==(const GetSignedUrlResponse&) const = default;
};

struct StartUploadRequest {
  std::string path;
  std::string content_type = "application/octet-stream";
  std::uint64_t part_count = 0;
  EventData ingress_event_data;
};

struct StartUploadData {
  std::optional<std::string> version_id;
  std::optional<std::string> upload_id;
  std::optional<std::vector<std::string>> urls;  // the i-th for part i+1
  bool operator==(const StartUploadData&) const = default;
};

struct StartUploadResponse {
  std::optional<StartUploadData> data;
  bool operator==(const StartUploadResponse&) const = default;
};

struct UploadedPart {
  std::string ETag;
  std::uint64_t PartNumber = 0;
};

struct EndUploadRequest {
  std::string path;
  std::string upload_id;
  std::vector<UploadedPart> parts;
  EventData ingress_event_data;
};

struct EndUploadData {
  std::string version_id;
  bool operator==(const EndUploadData&) const = default;
};

struct EndUploadResponse {
  std::optional<EndUploadData> data;
  bool operator==(const EndUploadResponse&) const = default;
};

// Response readers: the record, or the failure text.
Expected<GetSubtreeResponse, std::string> read_get_subtree_response(std::string_view body);
Expected<GetSignedUrlResponse, std::string> read_get_signed_url_response(std::string_view body);
Expected<StartUploadResponse, std::string> read_start_upload_response(std::string_view body);
Expected<EndUploadResponse, std::string> read_end_upload_response(std::string_view body);

// Request writers: the compact JSON body.
std::string to_json(const PathVars& record);
std::string to_json(const GetSignedUrlRequest& record);
std::string to_json(const StartUploadRequest& record);
std::string to_json(const EndUploadRequest& record);

}  // namespace vorn::rest
