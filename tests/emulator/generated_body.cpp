#include "emulator/generated_body.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "emulator/digest.hpp"

namespace vorn::emulator {
namespace {

// splitmix64's finaliser: cheap, and neighbouring words come out unrelated, so a range that
// lands at the wrong offset never matches by accident.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

std::uint64_t word_at(std::uint64_t seed, std::uint64_t word_index) {
  return mix(word_index ^ (seed * 0xD1342543DE82EF95ULL));
}

}  // namespace

std::uint8_t generated_byte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<std::uint8_t>(word_at(seed, offset / 8) >> (8 * (offset % 8)));
}

void fill_generated(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
  std::size_t i = 0;
  // Leading bytes up to a word boundary, then whole words, then the tail.
  while (i < out.size() && (offset + i) % 8 != 0) {
    out[i] = static_cast<char>(generated_byte(seed, offset + i));
    ++i;
  }
  while (out.size() - i >= 8) {
    std::uint64_t w = word_at(seed, (offset + i) / 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    std::memcpy(out.data() + i, &w, 8);
    i += 8;
  }
  for (; i < out.size(); ++i) out[i] = static_cast<char>(generated_byte(seed, offset + i));
}

std::string generated_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
  std::string s(length, '\0');
  fill_generated(seed, offset, s);
  return s;
}

std::string generated_sha256(std::uint64_t seed, std::uint64_t size) {
  constexpr std::size_t chunk = 1 << 20;
  std::vector<char> buf(chunk);
  Sha256 sha;
  for (std::uint64_t off = 0; off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - off));
    fill_generated(seed, off, std::span<char>(buf.data(), n));
    sha.update(std::string_view(buf.data(), n));
    off += n;
  }
  return sha.hex_digest();
}

}  // namespace vorn::emulator
