#pragma once
// Encryption of a clip's pixel bytes: keys by PBKDF2-HMAC-SHA-256, frames sealed with
// AES-256-GCM. Two layouts: clip-level (one salt and count in the clip, each frame
// nonce|ciphertext|tag) and per-frame (each frame salt|nonce|ciphertext|tag).
// Sealed or opened frames are new byte strings; the old bytes are never written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "platform/error.h"

namespace ulmar {

inline constexpr std::size_t saltSize = 16;
inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::int64_t MaxPBKDF2Iter = 1000000;
// Growth of a frame in the clip-level layout (nonce + tag).
inline constexpr std::size_t clipEncryptedOverhead = nonceSize + tagSize;
// Growth of a frame in the per-frame layout (salt + nonce + tag).
inline constexpr std::size_t encryptedOverhead = saltSize + nonceSize + tagSize;

inline const Error ErrEncryptedTooShort{"encrypted data too short"};
inline const Error ErrMessageAuthFailed{"cipher: message authentication failed"};

// Process-wide iteration count that Encrypt stamps and Decrypt falls back on; 600000 at start.
std::int64_t DefaultPBKDF2Iter();
// Stores count clamped to 1..MaxPBKDF2Iter. Meant to be called once before any task runs.
void SetDefaultPBKDF2Iter(std::int64_t count);

// Puts the clip into the clip-level layout under a fresh salt and DefaultPBKDF2Iter.
// Frame failures are joined, one "frame N: ..." line each; failed frames keep their bytes.
Result<> Encrypt(Clip& clip, std::string_view passphrase);
// Opens a clip: clip-level layout when Salt has 16 bytes, otherwise per-frame layout.
// The count is the clip's PBKDF2Iter when in 1..MaxPBKDF2Iter, else DefaultPBKDF2Iter.
Result<> Decrypt(Clip& clip, std::string_view passphrase);
// Opens frame.PixelBytes from the per-frame layout with the given count (keys cached).
Result<> DecryptWithIter(Frame& frame, std::string_view passphrase, std::int64_t iter);

namespace detail {

// A derived AES-256 key; its bytes are wiped when it is destroyed.
class DerivedKey {
 public:
  DerivedKey() = default;
  DerivedKey(const DerivedKey&) = default;
  DerivedKey& operator=(const DerivedKey&) = default;
  ~DerivedKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return keySize; }

  friend bool operator==(const DerivedKey&, const DerivedKey&);

 private:
  std::array<std::uint8_t, keySize> bytes_{};
};

// Shared and never changed once made, so the cache and its users can hold one copy.
using KeyPtr = std::shared_ptr<const DerivedKey>;

// PBKDF2-HMAC-SHA-256 of the passphrase's bytes as they are; no cache.
// Fails only when iterations lie outside 1..INT_MAX.
Result<KeyPtr> deriveKey(std::string_view passphrase, std::span<const std::uint8_t> salt,
                         std::int64_t iterations);

// Cache key text: salt in lower-case hex, "/", the count in decimal.
std::string cacheKey(std::span<const std::uint8_t> salt, std::int64_t iterations);

struct DeriverCache {
  static constexpr std::size_t maxEntries = 16;
  std::mutex mu;
  std::map<std::string, KeyPtr> entries;
};
// The process-wide key cache of the decrypting operations. The passphrase is not part
// of its key: a process uses one passphrase.
extern DeriverCache deriverCache;

// deriveKey behind deriverCache; the lock is never held during a derivation.
Result<KeyPtr> cachedDeriveKey(std::string_view passphrase, std::span<const std::uint8_t> salt,
                               std::int64_t iterations);

// nonce (fresh, random) | ciphertext | tag: plaintext.size() + 28 bytes.
Result<Bytes> gcmEncrypt(std::span<const std::uint8_t> plaintext, const DerivedKey& key);
// Opens nonce | ciphertext | tag. ErrEncryptedTooShort below 12 bytes, ErrMessageAuthFailed
// when the tag does not match or there is no room for it.
Result<Bytes> gcmDecrypt(std::span<const std::uint8_t> data, const DerivedKey& key);

}  // namespace detail
}  // namespace ulmar
