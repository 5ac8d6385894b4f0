/*
 * Implements the node-type value (a kind plus, for a link, an owned target node), which is copied
 * deeply, compared deeply and followed to its final kind; also builds the vorn-fuse purpose
 * record.
 */
#include "rest/records.hpp"

#include "json/writer.hpp"

namespace vorn::rest {

VornNodeType::VornNodeType(Kind kind) : kind_(kind) {}

VornNodeType VornNodeType::link(ApiVornNode final_link_target) {
  VornNodeType t;
  t.kind_ = Kind::link;
  t.final_link_target_ = std::make_unique<ApiVornNode>(std::move(final_link_target));
  return t;
}

// Copying follows the whole link chain, since copying the target node copies that node's own type
// in turn.
VornNodeType::VornNodeType(const VornNodeType& other)
    : kind_(other.kind_),
      final_link_target_(other.final_link_target_
                             ? std::make_unique<ApiVornNode>(*other.final_link_target_)
                             : nullptr) {}

VornNodeType& VornNodeType::operator=(const VornNodeType& other) {
  // Builds the full copy first and then move-assigns it, so the old target is released only once
  // the copy exists.
  if (this != &other) *this = VornNodeType(other);
  return *this;
}

VornNodeType::~VornNodeType() = default;

VornNodeType::Kind VornNodeType::resolved_kind() const {
  // Walks the chain, stopping at the first non-link or at a link whose target is null, whose kind
  // (link) is then returned.
  const VornNodeType* t = this;
  while (t->kind_ == Kind::link && t->final_link_target_) t = &t->final_link_target_->type;
  return t->kind_;
}

bool VornNodeType::is_directory() const {
  switch (resolved_kind()) {
    case Kind::dir:
    case Kind::account_root:
    case Kind::mount:
    case Kind::mount_gcp:
    case Kind::mount_azure:
      return true;
    case Kind::link:
    case Kind::obj:
      return false;
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return false;
}

bool VornNodeType::operator==(const VornNodeType& other) const {
  if (kind_ != other.kind_) return false;
  if (!final_link_target_ || !other.final_link_target_) {
    return !final_link_target_ && !other.final_link_target_;
  }
  return *final_link_target_ == *other.final_link_target_;
}

EventData EventData::vorn_fuse() {
  json::Writer w;
  w.begin_object().key("method").string("vorn-fuse").end_object();
  return EventData{w.take()};
}

}  // namespace vorn::rest
