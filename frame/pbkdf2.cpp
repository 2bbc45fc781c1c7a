// OpenSSL 3 marks its low-level SHA-256 calls deprecated, yet they are the only public way to
// its block function (which picks SHA-NI, AVX2 and so on for the processor). Only this file
// uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "frame/pbkdf2.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace ulmar {
namespace {

constexpr std::size_t blockSize = SHA256_CBLOCK;
constexpr std::size_t digestSize = SHA256_DIGEST_LENGTH;
constexpr std::size_t stateWords = digestSize / 4;
static_assert(blockSize == 64 && digestSize == 32);

inline void storeBig(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  std::memcpy(p, &w, 4);
}

inline std::uint32_t loadBig(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

// Everything that holds key material, wiped in one go when the derivation ends.
struct Scratch {
  std::uint8_t key[blockSize];
  std::uint8_t block[blockSize];
  std::uint8_t u[digestSize];
  std::uint32_t acc[stateWords];
  SHA256_CTX inner;
  SHA256_CTX outer;
  SHA256_CTX ctx;
  ~Scratch() { OPENSSL_cleanse(this, sizeof *this); }
};

}  // namespace

Result<> pbkdf2HmacSha256(std::string_view password, std::span<const std::uint8_t> salt,
                          std::uint64_t iterations, std::span<std::uint8_t> out) {
  if (iterations < 1) return fail(errorf("invalid PBKDF2 iteration count {}", iterations));
  const std::uint64_t blocks = (out.size() + digestSize - 1) / digestSize;
  if (blocks > 0xffffffffu) return fail(errorf("PBKDF2 output too long"));

  Scratch s{};
  // HMAC: a key longer than a block is replaced by its digest, a shorter one padded with zeros.
  const auto* pw = reinterpret_cast<const std::uint8_t*>(password.data());
  if (password.size() > blockSize)
    SHA256(pw, password.size(), s.key);
  else if (!password.empty())
    std::memcpy(s.key, pw, password.size());

  for (std::size_t i = 0; i < blockSize; ++i) s.block[i] = s.key[i] ^ 0x36;
  SHA256_Init(&s.inner);
  SHA256_Update(&s.inner, s.block, blockSize);
  for (std::size_t i = 0; i < blockSize; ++i) s.block[i] = s.key[i] ^ 0x5c;
  SHA256_Init(&s.outer);
  SHA256_Update(&s.outer, s.block, blockSize);

  std::size_t done = 0;
  for (std::uint64_t b = 1; b <= blocks; ++b) {
    // U1 = HMAC(password, salt | big-endian block index): a message of any length.
    std::uint8_t index[4];
    storeBig(index, static_cast<std::uint32_t>(b));
    s.ctx = s.inner;
    if (!salt.empty()) SHA256_Update(&s.ctx, salt.data(), salt.size());
    SHA256_Update(&s.ctx, index, sizeof index);
    SHA256_Final(s.u, &s.ctx);
    s.ctx = s.outer;
    SHA256_Update(&s.ctx, s.u, digestSize);
    SHA256_Final(s.u, &s.ctx);

    // Every later U hashes 32 bytes after a 64-byte key block, in both the inner and the outer
    // hash: one final block of the same layout, the digest then SHA-256's padding for 96 bytes.
    std::memcpy(s.block, s.u, digestSize);
    std::memset(s.block + digestSize, 0, blockSize - digestSize);
    s.block[digestSize] = 0x80;
    storeBig(s.block + blockSize - 4, (blockSize + digestSize) * 8);
    for (std::size_t k = 0; k < stateWords; ++k) s.acc[k] = loadBig(s.u + 4 * k);

    for (std::uint64_t it = 1; it < iterations; ++it) {
      std::memcpy(s.ctx.h, s.inner.h, sizeof s.ctx.h);
      SHA256_Transform(&s.ctx, s.block);
      for (std::size_t k = 0; k < stateWords; ++k) storeBig(s.block + 4 * k, s.ctx.h[k]);
      std::memcpy(s.ctx.h, s.outer.h, sizeof s.ctx.h);
      SHA256_Transform(&s.ctx, s.block);
      for (std::size_t k = 0; k < stateWords; ++k) {
        storeBig(s.block + 4 * k, s.ctx.h[k]);
        s.acc[k] ^= s.ctx.h[k];
      }
    }

    for (std::size_t k = 0; k < stateWords; ++k) storeBig(s.u + 4 * k, s.acc[k]);
    const std::size_t n = std::min(digestSize, out.size() - done);
    std::memcpy(out.data() + done, s.u, n);
    done += n;
  }
  return {};
}

}  // namespace ulmar
