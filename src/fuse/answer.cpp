/*
 * Gives each result the core returns the success form of its kernel reply, for the answer template
 * to pick by overload; attributes and entries are converted through reply_values first, and
 * attributes carry kAttrValid.
 */
#include "fuse/answer.hpp"

#include <span>

#include "fuse/reply_values.hpp"

namespace vorn::fuse {

void succeed(fuse_session::ReplyEntry& reply, const fs::NodeAttr& attr) { reply.entry(entry_of(attr)); }

void succeed(fuse_session::ReplyAttr& reply, const fs::NodeAttr& attr) { reply.attr(attr_of(attr), kAttrValid); }

void succeed(fuse_session::ReplyOpen& reply, const OpenedDir& dir) { reply.opened(dir.fh, 0); }

void succeed(fuse_session::ReplyData& reply, const std::vector<char>& bytes) {
  reply.data(std::as_bytes(std::span<const char>(bytes)));
}

void succeed(fuse_session::ReplyWrite& reply, std::uint32_t written) { reply.written(written); }

}  // namespace vorn::fuse
