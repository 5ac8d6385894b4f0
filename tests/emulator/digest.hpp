// Digests the emulator reports: SHA-256 for logged bodies, MD5 for part ETags (the form object
// stores use).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorn::emulator {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

}  // namespace vorn::emulator
