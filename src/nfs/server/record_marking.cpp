/*
 * Turns a TCP byte stream back into whole RPC records and frames outgoing replies. `feed` moves
 * between two states: it gathers a 4-byte mark in `mark_`, even across calls, then copies that
 * many fragment bytes into `record_`. When a fragment flagged last is complete, the record is
 * moved to the caller. A failure is kept in `failed_`, so every later `feed` returns it.
 * `start_record` and `finish_record` are used as a pair: the first leaves room for the mark, the
 * second fills it with the payload length and the last-fragment bit.
 */
#include "nfs/server/record_marking.hpp"

#include <algorithm>

namespace vorn::nfs_server {

Expected<void, RecordError> RecordAssembler::feed(std::span<const char> bytes,
                                                  std::vector<std::vector<char>>& records) {
  if (failed_) return unexpected(*failed_);
  while (!bytes.empty()) {
    if (!in_fragment_) {
      // A mark may arrive split: with 3 mark bytes held from an earlier call, only 1 more is taken
      // here.
      const std::size_t take = std::min(kRecordMarkBytes - mark_have_, bytes.size());
      std::copy_n(bytes.begin(), take, mark_ + mark_have_);
      mark_have_ += take;
      bytes = bytes.subspan(take);
      // The partial mark stays in `mark_` for the next call.
      if (mark_have_ < kRecordMarkBytes) break;
      mark_have_ = 0;
      const auto* u = reinterpret_cast<const unsigned char*>(mark_);
      const std::uint32_t mark =
          (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
      // For example, the mark 0x80000010 announces a 16-byte fragment that ends the record.
      fragment_left_ = mark & ~kLastFragmentBit;
      last_fragment_ = (mark & kLastFragmentBit) != 0;
      // Each fragment is checked before its bytes are added, so `record_.size()` never exceeds
      // `max_` and the subtraction in the check below cannot wrap.
      in_fragment_ = true;
      // Refused on the mark, before any of the fragment is buffered. Nothing is reserved for
      // the announced length: the record grows with the bytes that really arrive.
      if (fragment_left_ > max_ - record_.size()) {
        failed_ = RecordError::oversized;
        return unexpected(*failed_);
      }
    }
    // A zero-length fragment takes nothing and goes straight on to the completion check.
    const std::size_t take = std::min(fragment_left_, bytes.size());
    record_.insert(record_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    fragment_left_ -= take;
    // The rest of the fragment comes in a later call; `wanted()` reports how much.
    if (fragment_left_ > 0) break;
    in_fragment_ = false;
    if (last_fragment_) {
      // Only zero-length fragments can complete a record with no bytes.
      if (record_.empty()) {
        failed_ = RecordError::empty;
        return unexpected(*failed_);
      }
      records.push_back(std::move(record_));
      // Reset so the next record starts empty whatever state the move left behind.
      record_ = {};
    }
  }
  return {};
}

// `reserve` counts payload bytes only; the four zeroed mark bytes are the placeholder
// `finish_record` overwrites.
std::vector<char> start_record(std::size_t reserve) {
  std::vector<char> record;
  record.reserve(reserve + kRecordMarkBytes);
  record.resize(kRecordMarkBytes);
  return record;
}

void finish_record(std::vector<char>& record) {
  // The length excludes the mark: a 104-byte buffer gives 100, sent as 0x80000064.
  const auto length = static_cast<std::uint32_t>(record.size() - kRecordMarkBytes) | kLastFragmentBit;
  record[0] = static_cast<char>(length >> 24);
  record[1] = static_cast<char>(length >> 16);
  record[2] = static_cast<char>(length >> 8);
  record[3] = static_cast<char>(length);
}

}  // namespace vorn::nfs_server
