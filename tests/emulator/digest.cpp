/*
 * Computes SHA-256 and MD5 digests with OpenSSL's EVP interface and returns them as lower-case
 * hex. Sha256 keeps an EVP context behind a private struct so that update can be called repeatedly
 * before hex_digest finalizes it once. sha256_hex and md5_hex hash a whole buffer in a single
 * call.
 */
#include "emulator/digest.hpp"

#include <openssl/evp.h>

namespace vorn::emulator {
namespace {

std::string to_hex(const unsigned char* p, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x3c becomes "3c".
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string one_shot(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // n receives the digest length: 32 bytes for SHA-256 and 16 for MD5, giving 64 or 32 hex
  // characters.
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return to_hex(out, n);
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &n);
  return to_hex(out, n);
}

std::string sha256_hex(std::string_view bytes) { return one_shot(EVP_sha256(), bytes); }
std::string md5_hex(std::string_view bytes) { return one_shot(EVP_md5(), bytes); }

}  // namespace vorn::emulator
