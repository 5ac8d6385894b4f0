// Bytes kept without their zero blocks, so that uploads of large sparse files cost the emulator
// only what they hold besides zeros, while every byte stays readable and checkable.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace vorn::emulator {

class SparseBytes {
 public:
  // Aligned blocks of this size that hold only zeros are not kept.
  static constexpr std::size_t kBlock = 4096;

  SparseBytes() = default;
  explicit SparseBytes(std::string_view bytes);

  std::uint64_t size() const { return size_; }
  // Appends `tail` after the last byte.
  void append(const SparseBytes& tail);
  // Copies bytes [offset, offset + out.size()); the range must lie within the bytes.
  void read(std::uint64_t offset, std::span<char> out) const;
  // The kept runs (offset -> bytes), in order: every byte outside them is zero.
  const std::map<std::uint64_t, std::string>& runs() const { return runs_; }

 private:
  void add_run(std::uint64_t offset, std::string_view bytes);

  std::uint64_t size_ = 0;
  std::map<std::uint64_t, std::string> runs_;
};

}  // namespace vorn::emulator
