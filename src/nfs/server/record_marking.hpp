// ONC RPC record marking over TCP (RFC 5531 section 11): each record travels as fragments, each
// fragment preceded by a 4-byte mark holding its length and, in the top bit, whether it is the
// record's last. A connection is a byte stream; the assembler turns it back into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/expected.hpp"

namespace vorn::nfs_server {

inline constexpr std::uint32_t kLastFragmentBit = 0x80000000u;
inline constexpr std::size_t kRecordMarkBytes = 4;

// Records larger than this are refused: the largest call a client sends is a WRITE of the
// advertised maximum (128 KiB) with its headers (under 1 KiB even with the largest
// credential and verifier), so 8 KiB over it leaves room while keeping what one connection
// can make the server buffer close to what a real call needs.
inline constexpr std::size_t kDefaultMaxRecordBytes = (128 + 8) * 1024;

enum class RecordError {
  oversized,  // the fragments announced so far exceed the cap
  empty,      // a record without a byte (it cannot hold a call)
};

// Reassembles records from a byte stream cut anywhere. After an error it accepts nothing more:
// the connection it came from is closed.
class RecordAssembler {
 public:
  explicit RecordAssembler(std::size_t max_record_bytes = kDefaultMaxRecordBytes) : max_(max_record_bytes) {}

  // Consumes `bytes`, appending each record it completes to `records`.
  Expected<void, RecordError> feed(std::span<const char> bytes, std::vector<std::vector<char>>& records);

  // The size the record in progress has reached, announced fragments included (for messages).
  std::size_t announced_bytes() const { return record_.size() + fragment_left_; }

  // How many bytes may be read next without reading past the current record mark or fragment,
  // so that a reader takes no more from the stream than the record in progress needs.
  std::size_t wanted() const { return in_fragment_ ? fragment_left_ : kRecordMarkBytes - mark_have_; }
  // True while the bytes of a fragment (not its mark) come next.
  bool in_fragment() const { return in_fragment_; }
  // True while the next byte is a record mark's first, the record before it being complete.
  bool idle() const { return !in_fragment_ && mark_have_ == 0 && record_.empty(); }

 private:
  std::size_t max_;
  std::vector<char> record_;
  char mark_[kRecordMarkBytes] = {};
  std::size_t mark_have_ = 0;
  std::size_t fragment_left_ = 0;
  bool in_fragment_ = false;
  bool last_fragment_ = false;
  std::optional<RecordError> failed_;
};

// A buffer to write one reply into: it starts with room for the record mark, which
// `finish_record` fills once the reply is complete. Replies always go as one fragment.
std::vector<char> start_record(std::size_t reserve = 256);
void finish_record(std::vector<char>& record);

}  // namespace vorn::nfs_server
