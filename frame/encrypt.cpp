/*
 * Encrypts and decrypts a clip's pixel bytes, deriving keys with PBKDF2 and sealing or opening
 * frames one at a time with AES-256-GCM through OpenSSL's EVP interface. Encrypt derives one key
 * under a fresh salt and seals every non-empty frame. Decrypt chooses the clip-level or per-frame
 * layout from the salt's length and opens each frame. Both collect per-frame errors instead of
 * stopping at the first one. Decryption goes through cachedDeriveKey, so frames sharing a salt and
 * count derive their key once, while encryption always derives afresh.
 */
#include "frame/encrypt.h"

#include "frame/pbkdf2.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ulmar {
namespace {

// Relaxed ordering suffices: the count is a standalone value with no other data published
// alongside it.
std::atomic<std::int64_t> defaultIter{600000};

std::span<const std::uint8_t> bytesOf(const Bytes& b) { return {b.data(), b.size()}; }

// The reason of OpenSSL's most recent failure on this thread; the queue is emptied so a
// later failure does not report a stale reason. OpenSSL's texts carry no key material.
Error opensslError(std::string_view call) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return errorf("{} failed", call);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return errorf("{} failed: {}", call, reason);
}

Result<Bytes> randomBytes(std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  // The only shown caller passes saltSize, well inside RAND_bytes's int length.
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return fail(opensslError("RAND_bytes"));
  return Bytes(std::move(buf));
}

// Fetched once: an implicit fetch on every initialisation would cost a lookup per frame.
const EVP_CIPHER* aes256gcm() {
  // A function-local static is initialised once even with concurrent callers; a failed fetch stays
  // null, and every later newGcm reports it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The AES-256-GCM context without key and nonce yet.
Result<CtxPtr> newGcm(bool encrypt) {
  const EVP_CIPHER* cipher = aes256gcm();
  if (!cipher) return fail(opensslError("EVP_CIPHER_fetch AES-256-GCM"));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(opensslError("EVP_CIPHER_CTX_new"));
  // Only the cipher is set here; key and nonce are passed by the caller in a second Init call with
  // a null cipher.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                   : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
  if (ok != 1) return fail(opensslError(encrypt ? "EVP_EncryptInit_ex" : "EVP_DecryptInit_ex"));
  return ctx;
}

// EVP takes int lengths; frames are fed in pieces so no size can overflow them.
constexpr std::size_t chunk = std::size_t{1} << 30;

Result<> update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t n,
                std::uint8_t* out) {
  while (n > 0) {
    // Example: 3 GiB of input is fed as three 1 GiB pieces. GCM outputs exactly as many bytes as
    // it takes, so any other outl counts as a failure.
    int len = static_cast<int>(std::min(n, chunk));
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, len)
                     : EVP_DecryptUpdate(ctx, out, &outl, in, len);
    if (ok != 1 || outl != len)
      return fail(opensslError(encrypt ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate"));
    in += len;
    out += len;
    n -= static_cast<std::size_t>(len);
  }
  return {};
}

}  // namespace

std::int64_t DefaultPBKDF2Iter() { return defaultIter.load(std::memory_order_relaxed); }

void SetDefaultPBKDF2Iter(std::int64_t count) {
  // Example: 0 is stored as 1, and 5000000 as MaxPBKDF2Iter (1000000).
  defaultIter.store(std::clamp<std::int64_t>(count, 1, MaxPBKDF2Iter), std::memory_order_relaxed);
}

namespace detail {

// OPENSSL_cleanse is used because the compiler cannot remove it as a dead store.
DerivedKey::~DerivedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool operator==(const DerivedKey& a, const DerivedKey& b) {
  // CRYPTO_memcmp takes the same time wherever the keys differ.
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), keySize) == 0;
}

DeriverCache deriverCache;

Result<KeyPtr> deriveKey(std::string_view passphrase, std::span<const std::uint8_t> salt,
                         std::int64_t iterations) {
  // Counts outside 1..INT_MAX fail before any work is done.
  if (iterations < 1 || iterations > INT_MAX)
    return fail(errorf("invalid PBKDF2 iteration count {}", iterations));
  auto key = std::make_shared<DerivedKey>();
  if (auto r = pbkdf2HmacSha256(passphrase, salt, static_cast<std::uint64_t>(iterations),
                                {key->data(), keySize});
      !r)
    return fail(r.error());
  return KeyPtr(std::move(key));
}

std::string cacheKey(std::span<const std::uint8_t> salt, std::int64_t iterations) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  // The reserve allows two hex digits per salt byte, the slash, and up to 20 characters of count.
  // Example: salt 0a ff with count 600000 gives "0aff/600000".
  s.reserve(salt.size() * 2 + 21);
  for (std::uint8_t b : salt) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  s += '/';
  s += std::to_string(iterations);
  return s;
}

Result<KeyPtr> cachedDeriveKey(std::string_view passphrase, std::span<const std::uint8_t> salt,
                               std::int64_t iterations) {
  std::string ck = cacheKey(salt, iterations);
  {
    std::lock_guard lock(deriverCache.mu);
    // A hit returns the shared key at once. The lock is released before a miss derives, so a slow
    // derivation blocks no other lookup; two threads missing the same key both derive, and the
    // later insert replaces the earlier one.
    if (auto it = deriverCache.entries.find(ck); it != deriverCache.entries.end()) return it->second;
  }
  auto key = deriveKey(passphrase, salt, iterations);
  if (!key) return key;
  std::map<std::string, KeyPtr> dropped;  // released after the lock, wiping keys nobody holds
  {
    std::lock_guard lock(deriverCache.mu);
    // When the cache is full, the whole map is emptied rather than one entry evicted, so the 17th
    // insert leaves one entry. The old keys move into dropped, so their destructors wipe the key
    // bytes after the lock is released.
    if (deriverCache.entries.size() >= DeriverCache::maxEntries) dropped.swap(deriverCache.entries);
    deriverCache.entries.insert_or_assign(std::move(ck), *key);
  }
  return key;
}

Result<Bytes> gcmEncrypt(std::span<const std::uint8_t> plaintext, const DerivedKey& key) {
  auto ctx = newGcm(true);
  if (!ctx) return fail(ctx.error());
  // out holds the nonce in its first 12 bytes, then the ciphertext, then the 16-byte tag; the
  // random nonce is written straight into out and then used as the IV.
  LargeBuffer out(nonceSize + plaintext.size() + tagSize);
  if (RAND_bytes(out.data(), static_cast<int>(nonceSize)) != 1)
    return fail(opensslError("RAND_bytes"));
  // The second Init keeps the cipher from newGcm and sets the key and nonce; GCM's default nonce
  // length of 12 bytes matches nonceSize.
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), out.data()) != 1)
    return fail(opensslError("EVP_EncryptInit_ex"));
  std::uint8_t* body = out.data() + nonceSize;
  if (auto r = update(ctx->get(), true, plaintext.data(), plaintext.size(), body); !r)
    return fail(r.error());
  int outl = 0;
  // In GCM, Final writes no bytes, so the tag is fetched into the space right after the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx->get(), body + plaintext.size(), &outl) != 1)
    return fail(opensslError("EVP_EncryptFinal_ex"));
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                          body + plaintext.size()) != 1)
    return fail(opensslError("EVP_CTRL_GCM_GET_TAG"));
  return Bytes(std::move(out));
}

Result<Bytes> gcmDecrypt(std::span<const std::uint8_t> data, const DerivedKey& key) {
  auto ctx = newGcm(false);
  if (!ctx) return fail(ctx.error());
  // Inputs under 12 bytes are too short. Inputs of 12 to 27 bytes hold a nonce but no full tag, so
  // a 20-byte input, for example, reports an authentication failure.
  if (data.size() < nonceSize) return fail(ErrEncryptedTooShort);
  if (data.size() < nonceSize + tagSize) return fail(ErrMessageAuthFailed);
  const std::uint8_t* nonce = data.data();
  const std::uint8_t* body = nonce + nonceSize;
  std::size_t n = data.size() - nonceSize - tagSize;
  if (EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, key.data(), nonce) != 1)
    return fail(opensslError("EVP_DecryptInit_ex"));
  // out holds unverified plaintext and is returned only after Final accepts the tag.
  LargeBuffer out(n);
  if (auto r = update(ctx->get(), false, body, n, out.data()); !r) return fail(r.error());
  // OpenSSL only reads the tag; its interface is not const.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                          const_cast<std::uint8_t*>(body + n)) != 1)
    return fail(opensslError("EVP_CTRL_GCM_SET_TAG"));
  int outl = 0;
  if (EVP_DecryptFinal_ex(ctx->get(), out.data() + n, &outl) != 1) {
    // The queued tag error is cleared so that a later opensslError does not report it.
    ERR_clear_error();
    return fail(ErrMessageAuthFailed);
  }
  return Bytes(std::move(out));
}

}  // namespace detail

Result<> DecryptWithIter(Frame& frame, std::string_view passphrase, std::int64_t iter) {
  const Bytes& data = frame.PixelBytes;
  if (data.empty()) return {};
  // In the per-frame layout the first 16 bytes are the salt. Inputs of 28 bytes or less fail as
  // too short, while 29 to 43 bytes reach gcmDecrypt and fail authentication.
  if (data.size() <= saltSize + nonceSize) return fail(ErrEncryptedTooShort);
  auto key = detail::cachedDeriveKey(passphrase, {data.data(), saltSize}, iter);
  if (!key) return fail(key.error());
  auto plain = detail::gcmDecrypt({data.data() + saltSize, data.size() - saltSize}, **key);
  if (!plain) return fail(plain.error());
  // On any failure frame.PixelBytes keeps its old bytes.
  frame.PixelBytes = std::move(*plain);
  return {};
}

namespace {

Result<> joinFrameErrors(std::vector<Error>& errs) {
  if (errs.empty()) return {};
  return fail(Error::joined(std::move(errs)));
}

}  // namespace

Result<> Encrypt(Clip& clip, std::string_view passphrase) {
  if (clip.PixelMats.empty()) return {};
  // The count is read once and stamped on the clip, so Decrypt derives with the same count even if
  // the default changes later.
  clip.PBKDF2Iter = DefaultPBKDF2Iter();
  auto salt = randomBytes(saltSize);
  if (!salt) return fail(salt.error());
  auto key = detail::deriveKey(passphrase, bytesOf(*salt), clip.PBKDF2Iter);
  if (!key) return fail(key.error());
  std::vector<Error> errs;
  for (std::size_t i = 0; i < clip.PixelMats.size(); ++i) {
    // Empty frames are left unsealed; Decrypt skips them too.
    if (clip.PixelMats[i].empty()) continue;
    auto sealed = detail::gcmEncrypt(bytesOf(clip.PixelMats[i]), **key);
    if (!sealed) {
      errs.push_back(wrapf(sealed.error(), "frame {}: {}", i, sealed.error()));
      continue;
    }
    clip.PixelMats[i] = std::move(*sealed);
  }
  // The salt is stored even when some frames failed; those frames keep their old bytes.
  clip.Salt = std::move(*salt);
  return joinFrameErrors(errs);
}

Result<> Decrypt(Clip& clip, std::string_view passphrase) {
  if (clip.PixelMats.empty()) return {};
  // Example: a clip whose PBKDF2Iter is 0 or 2000000 is opened with the process default.
  std::int64_t iter = clip.PBKDF2Iter >= 1 && clip.PBKDF2Iter <= MaxPBKDF2Iter
                          ? clip.PBKDF2Iter
                          : DefaultPBKDF2Iter();
  std::vector<Error> errs;
  // A 16-byte Salt selects the clip-level layout, with one cached key for every frame. Any other
  // length, including empty, means each frame carries its own salt.
  if (clip.Salt.size() == saltSize) {
    auto key = detail::cachedDeriveKey(passphrase, bytesOf(clip.Salt), iter);
    if (!key) return fail(key.error());
    for (std::size_t i = 0; i < clip.PixelMats.size(); ++i) {
      if (clip.PixelMats[i].empty()) continue;
      auto plain = detail::gcmDecrypt(bytesOf(clip.PixelMats[i]), **key);
      if (!plain) {
        errs.push_back(wrapf(plain.error(), "frame {}: {}", i, plain.error()));
        continue;
      }
      clip.PixelMats[i] = std::move(*plain);
    }
  } else {
    for (std::size_t i = 0; i < clip.PixelMats.size(); ++i) {
      Frame f;
      // The frame's bytes go through a temporary Frame so that DecryptWithIter can be reused;
      // PixelMats[i] is replaced only on success.
      f.PixelBytes = clip.PixelMats[i];
      if (auto r = DecryptWithIter(f, passphrase, iter); !r) {
        errs.push_back(wrapf(r.error(), "frame {}: {}", i, r.error()));
        continue;
      }
      clip.PixelMats[i] = std::move(f.PixelBytes);
    }
  }
  return joinFrameErrors(errs);
}

}  // namespace ulmar
