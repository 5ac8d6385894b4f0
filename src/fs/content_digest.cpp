/*
 * Hashes everything a descriptor holds with SHA-256 through OpenSSL's EVP interface. It reads 1
 * MiB chunks by position until a read returns zero bytes, so the descriptor's own offset is left
 * untouched.
 */
#include "fs/content_digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/to_errno.hpp"

namespace vorn::fs {

namespace {

// Large enough that the per-call cost of reading and hashing vanishes against the bytes.
constexpr std::size_t kReadSize = 1 << 20;

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Expected<ContentDigest, Errno> digest_of_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
  // A failed context allocation or initialisation is reported as ENOMEM.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return unexpected(ENOMEM);
  std::vector<unsigned char> buffer(kReadSize);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      // An interrupted read is retried at the same offset.
      if (errno == EINTR) continue;
      return unexpected(to_errno(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return unexpected(EIO);
    at += n;
  }
  ContentDigest digest{};
  unsigned int length = 0;
  // The length check makes sure the digest filled all 32 bytes of the array.
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return unexpected(EIO);
  }
  return digest;
}

}  // namespace vorn::fs
