/*
 * Builds the run map by scanning the input in aligned kBlock-sized blocks and keeping each maximal
 * stretch of blocks that are not all zero as one run, keyed by its offset. append shifts another
 * instance's runs by the current size, joining a run that touches the previous one. read
 * zero-fills the output and then copies in the parts of the runs it overlaps.
 */
#include "emulator/sparse_bytes.hpp"

#include <algorithm>

namespace vorn::emulator {

SparseBytes::SparseBytes(std::string_view bytes) : size_(bytes.size()) {
  std::size_t run_start = 0;
  bool in_run = false;
  // The last block may be shorter than kBlock and is judged the same way. Example: for 12288 bytes
  // where only bytes 4096..8191 are nonzero, one run at offset 4096 of 4096 bytes is kept.
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
    const auto block = bytes.substr(at, kBlock);
    const bool zeros = std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
    if (!zeros && !in_run) {
      run_start = at;
      in_run = true;
    } else if (zeros && in_run) {
      // The run spans from its first nonzero block up to the start of this all-zero block.
      add_run(run_start, bytes.substr(run_start, at - run_start));
      in_run = false;
    }
  }
  // A run still open at the end extends to the last byte, including a short final block.
  if (in_run) add_run(run_start, bytes.substr(run_start));
}

void SparseBytes::add_run(std::uint64_t offset, std::string_view bytes) {
  // A run that ends where this one starts grows instead of taking a neighbour.
  if (!runs_.empty()) {
    auto& [last_offset, last] = *runs_.rbegin();
    // This is what joins the tail's first run to our last one in append when they touch at the old
    // size.
    if (last_offset + last.size() == offset) {
      last.append(bytes);
      return;
    }
  }
  runs_.emplace(offset, std::string(bytes));
}

void SparseBytes::append(const SparseBytes& tail) {
  const std::uint64_t base = size_;
  for (const auto& [offset, bytes] : tail.runs_) add_run(base + offset, bytes);
  size_ += tail.size_;
}

void SparseBytes::read(std::uint64_t offset, std::span<char> out) const {
  std::fill(out.begin(), out.end(), '\0');
  const std::uint64_t end = offset + out.size();
  // upper_bound and one step back find the run that starts at or before offset, which may still
  // overlap it.
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(offset, it->first);
    const std::uint64_t to = std::min(end, it->first + it->second.size());
    // Skips a run that ends before the range starts.
    if (from >= to) continue;
    std::copy_n(it->second.data() + (from - it->first), to - from, out.data() + (from - offset));
  }
}

}  // namespace vorn::emulator
