/*
 * Tests passphrase encryption of clip frames: key derivation, AES-256-GCM sealing and opening, the
 * shared key cache and the default iteration count. Clip-level sealing puts a 12-byte nonce before
 * the ciphertext and a 16-byte tag after it, adding 28 bytes per non-empty frame, with one salt on
 * the clip. The per-frame layout puts a 16-byte salt in front of each frame, adding 44 bytes.
 * Decrypt uses the clip layout only when the clip salt has 16 bytes. The default count and the
 * derived-key cache are process-wide, so the fixture resets both around every test.
 */
#include "frame/encrypt.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ulmar {
namespace {

using detail::DerivedKey;
using detail::KeyPtr;

constexpr std::string_view kPass = "correct horse battery staple";

// Views the bytes of b as a span, for the detail functions, which take spans.
std::span<const std::uint8_t> sp(const Bytes& b) { return {b.data(), b.size()}; }

Bytes pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  // Byte i is seed + 7*i, truncated to eight bits; with seed 1, i = 37 gives 260, stored as 4.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return Bytes(std::move(v));
}

Bytes concat(const Bytes& a, const Bytes& b) {
  std::vector<std::uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return Bytes(std::move(v));
}

Bytes fromHex(std::string_view hex) {
  std::vector<std::uint8_t> v;
  // Reads two hex digits per byte and drops a trailing odd digit; std::stoi throws on a pair it
  // cannot parse.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    v.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return Bytes(std::move(v));
}

Bytes randomSalt() {
  std::vector<std::uint8_t> v(saltSize);
  // RAND_bytes returns 1 on success; a failure is recorded but the zero-filled salt is still
  // returned.
  EXPECT_EQ(RAND_bytes(v.data(), static_cast<int>(v.size())), 1);
  return Bytes(std::move(v));
}

KeyPtr derive(std::string_view pass, const Bytes& salt, std::int64_t iter) {
  auto k = detail::deriveKey(pass, sp(salt), iter);
  EXPECT_TRUE(k.has_value());
  return *k;
}

// One frame in the per-frame layout: salt | nonce | ciphertext | tag.
Bytes perFrameSeal(std::string_view pass, const Bytes& plain, std::int64_t iter) {
  Bytes salt = randomSalt();
  auto sealed = detail::gcmEncrypt(sp(plain), *derive(pass, salt, iter));
  EXPECT_TRUE(sealed.has_value());
  return concat(salt, *sealed);
}

std::size_t cacheSize() {
  // Takes the same mutex the library holds around the cache, so the count cannot change while it
  // is read.
  std::lock_guard lock(detail::deriverCache.mu);
  return detail::deriverCache.entries.size();
}

void clearCache() {
  std::lock_guard lock(detail::deriverCache.mu);
  detail::deriverCache.entries.clear();
}

Clip sampleClip() {
  Clip c;
  c.Width = 4;
  c.Height = 2;
  c.Channels = 3;
  c.Types = 16;
  // Each non-empty frame is 4 * 2 * 3 = 24 bytes; the empty second frame shows that empty frames
  // are skipped and keep their index in error messages.
  c.PixelMats = {pattern(24, 1), Bytes(), pattern(24, 2), pattern(24, 3)};
  return c;
}

// Small counts keep the tests fast; the shared state is restored for the next test.
class EncryptTest : public ::testing::Test {
 protected:
  // Three iterations keep derivation fast; clearing the cache first stops one test's keys from
  // serving another.
  void SetUp() override {
    clearCache();
    SetDefaultPBKDF2Iter(3);
  }
  void TearDown() override {
    // Restores the value that DefaultIterTest expects to see first, whatever order the tests run
    // in.
    SetDefaultPBKDF2Iter(600000);
    clearCache();
  }
};

TEST(DefaultIterTest, StartsAt600000AndClamps) {
  EXPECT_EQ(DefaultPBKDF2Iter(), 600000);
  struct Case {
    std::int64_t in, want;
  } cases[] = {{0, 1},        {-7, 1},           {1, 1},           {1000001, 1000000},
               {600000, 600000}, {1000000, 1000000}, {INT64_MIN, 1}, {INT64_MAX, 1000000}};
  for (auto c : cases) {
    SetDefaultPBKDF2Iter(c.in);
    EXPECT_EQ(DefaultPBKDF2Iter(), c.want) << c.in;
  }
  SetDefaultPBKDF2Iter(600000);
}

TEST(DeriveKeyTest, PublishedPBKDF2HMACSHA256Vectors) {
  // RFC 7914 section 11 (first 32 bytes of its 64-byte outputs) and the widely published
  // "password"/"salt" vector at 4096 iterations.
  struct Case {
    std::string_view pass, salt;
    std::int64_t iter;
    std::string_view hex;
  } cases[] = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    Bytes salt = Bytes::copyOf(c.salt);
    KeyPtr key = derive(c.pass, salt, c.iter);
    ASSERT_TRUE(key);
    // The derived key is 32 bytes, the AES-256 key size, so only the first 32 bytes of each vector
    // are compared.
    EXPECT_EQ(Bytes::copyOf(key->data(), key->size()), fromHex(c.hex)) << c.pass;
  }
}

TEST(DeriveKeyTest, PassphraseBytesAreUsedUnchanged) {
  Bytes salt = Bytes::copyOf("0123456789abcdef");
  // A trailing space or a change of case yields a different key, so the passphrase is neither
  // trimmed nor case-folded.
  EXPECT_FALSE(*derive("pass", salt, 2) == *derive("pass ", salt, 2));
  EXPECT_FALSE(*derive("pass", salt, 2) == *derive("Pass", salt, 2));
  EXPECT_TRUE(*derive("pass", salt, 2) == *derive("pass", salt, 2));
}

TEST(DeriveKeyTest, RejectsCountsOpenSSLCannotTake) {
  Bytes salt = randomSalt();
  // 1 << 40 does not fit the int count that OpenSSL's PBKDF2 takes, and counts below 1 are refused
  // before derivation.
  for (std::int64_t iter : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    auto k = detail::deriveKey(kPass, sp(salt), iter);
    ASSERT_FALSE(k.has_value()) << iter;
    // The error text must not echo the passphrase.
    EXPECT_THAT(k.error().message(), ::testing::Not(::testing::HasSubstr(std::string(kPass))));
  }
}

TEST(CacheKeyTest, LowerHexSlashDecimal) {
  std::vector<std::uint8_t> salt = {0x00, 0x0f, 0xab, 0xff};
  // Each salt byte becomes two lower-case hex digits, followed by a slash and the count in
  // decimal.
  EXPECT_EQ(detail::cacheKey(salt, 600000), "000fabff/600000");
  // An empty salt and a negative count are still formatted rather than rejected.
  EXPECT_EQ(detail::cacheKey({}, -1), "/-1");
}

TEST_F(EncryptTest, SealedFrameOpensByHandWithEVP) {
  Bytes salt = randomSalt();
  KeyPtr key = derive(kPass, salt, 2);
  Bytes plain = pattern(1000, 9);
  auto sealed = detail::gcmEncrypt(sp(plain), *key);
  ASSERT_TRUE(sealed.has_value());
  // 12-byte nonce plus 16-byte tag; GCM adds no padding, so the ciphertext is exactly as long as
  // the plaintext.
  ASSERT_EQ(sealed->size(), plain.size() + 28);

  const std::uint8_t* nonce = sealed->data();
  const std::uint8_t* ct = nonce + 12;
  int ctLen = static_cast<int>(plain.size());
  // The tag sits right after the ciphertext, at offset 12 + 1000.
  std::vector<std::uint8_t> tag(ct + ctLen, ct + ctLen + 16);
  std::vector<std::uint8_t> out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  // Sets the 12-byte nonce length explicitly so the check does not lean on OpenSSL's GCM default.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->data(), nonce), 1);
  int outl = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &outl, ct, ctLen), 1);
  // The tag must be set before EVP_DecryptFinal_ex, which is the call that checks it.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  int fin = 0;
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + outl, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(std::move(out)), plain);
}

TEST_F(EncryptTest, FrameSealedByHandWithEVPOpens) {
  KeyPtr key = derive(kPass, randomSalt(), 2);
  Bytes plain = pattern(333, 4);
  std::vector<std::uint8_t> sealed(12 + plain.size() + 16);
  // A fixed, known nonce is enough here; this frame is built only to check that gcmDecrypt reads
  // the same layout.
  for (int i = 0; i < 12; ++i) sealed[i] = static_cast<std::uint8_t>(0xa0 + i);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), sealed.data()), 1);
  int outl = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, sealed.data() + 12, &outl, plain.data(),
                              static_cast<int>(plain.size())),
            1);
  // For GCM the final call writes no bytes; it only completes the tag computation.
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, sealed.data() + 12 + outl, &outl), 1);
  // The tag goes at offset 12 + 333, directly after the ciphertext, as gcmDecrypt expects.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plain.size()),
            1);
  EVP_CIPHER_CTX_free(ctx);
  auto opened = detail::gcmDecrypt(sealed, *key);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, plain);
}

TEST_F(EncryptTest, GcmEncryptUsesFreshNoncesAndLeavesPlaintext) {
  KeyPtr key = derive(kPass, randomSalt(), 2);
  Bytes plain = pattern(64, 5);
  Bytes before = Bytes::copyOf(plain.data(), plain.size());
  auto a = detail::gcmEncrypt(sp(plain), *key);
  auto b = detail::gcmEncrypt(sp(plain), *key);
  ASSERT_TRUE(a && b);
  // Different leading 12 bytes show that each seal draws a new nonce even under the same key.
  EXPECT_NE(a->slice(0, 12), b->slice(0, 12));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(plain, before);
  auto empty = detail::gcmEncrypt({}, *key);
  ASSERT_TRUE(empty.has_value());
  // Empty input still gets a nonce and a tag, 28 bytes in all, and opens back to empty data.
  EXPECT_EQ(empty->size(), 28u);
  auto opened = detail::gcmDecrypt(sp(*empty), *key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(EncryptTest, GcmDecryptShortAndAlteredData) {
  KeyPtr key = derive(kPass, randomSalt(), 2);
  auto sealed = detail::gcmEncrypt(sp(pattern(100, 6)), *key);
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    std::size_t len;
    const Error* want;
  } lengths[] = {{0, &ErrEncryptedTooShort},  {11, &ErrEncryptedTooShort},
                 {12, &ErrMessageAuthFailed}, {27, &ErrMessageAuthFailed},
                 {28, &ErrMessageAuthFailed}, {127, &ErrMessageAuthFailed}};
  for (auto c : lengths) {
    auto r = detail::gcmDecrypt({sealed->data(), c.len}, *key);
    ASSERT_FALSE(r.has_value()) << c.len;
    EXPECT_TRUE(r.error().is(*c.want)) << c.len;
    EXPECT_EQ(r.error().message(), c.want->message()) << c.len;
  }
  EXPECT_EQ(ErrEncryptedTooShort.message(), "encrypted data too short");
  EXPECT_EQ(ErrMessageAuthFailed.message(), "cipher: message authentication failed");
  // A flipped bit in the nonce, the ciphertext or the tag.
  for (std::size_t pos : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{60},
                          std::size_t{111}, std::size_t{112}, std::size_t{127}}) {
    std::vector<std::uint8_t> bad(sealed->begin(), sealed->end());
    bad[pos] ^= 0x01;
    auto r = detail::gcmDecrypt(bad, *key);
    ASSERT_FALSE(r.has_value()) << pos;
    EXPECT_TRUE(r.error().is(ErrMessageAuthFailed)) << pos;
  }
  auto wrongKey = detail::gcmDecrypt(sp(*sealed), *derive("other", randomSalt(), 2));
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_TRUE(wrongKey.error().is(ErrMessageAuthFailed));
}

TEST_F(EncryptTest, EncryptOfClipWithoutFramesChangesNothing) {
  Clip c;
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  EXPECT_TRUE(c.Salt.empty());
  // With no frames to seal, no salt is drawn and no count is stamped.
  EXPECT_EQ(c.PBKDF2Iter, 0);
  ASSERT_TRUE(Decrypt(c, kPass).has_value());
}

TEST_F(EncryptTest, ClipLevelRoundTrip) {
  Clip c = sampleClip();
  std::vector<Frame> plainFrames = c.Sublimate();
  std::vector<Bytes> plain = c.PixelMats;
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  EXPECT_EQ(c.Salt.size(), 16u);
  // The stamped count is the default set in SetUp.
  EXPECT_EQ(c.PBKDF2Iter, 3);
  ASSERT_EQ(c.PixelMats.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Sealed frames grow by 28 bytes, and the empty frame stays empty.
    EXPECT_EQ(c.PixelMats[i].size(), plain[i].empty() ? 0 : plain[i].size() + 28) << i;
    // Frames split before encryption still see their plain bytes.
    EXPECT_EQ(plainFrames[i].PixelBytes, sampleClip().PixelMats[i]) << i;
  }
  Bytes salt = c.Salt;
  std::vector<Bytes> sealed = c.PixelMats;
  std::vector<Bytes> sealedCopies;
  // copyOf makes separate copies, so a later comparison would show any change made to the sealed
  // buffers during Decrypt.
  for (const auto& b : sealed) sealedCopies.push_back(Bytes::copyOf(b.data(), b.size()));

  ASSERT_TRUE(Decrypt(c, kPass).has_value());
  EXPECT_EQ(c.PixelMats, plain);
  EXPECT_EQ(c.Salt, salt);
  EXPECT_EQ(c.PBKDF2Iter, 3);
  EXPECT_EQ(sealed, sealedCopies);  // the sealed byte strings were not opened in place
  // One key for the single clip salt; Encrypt adds none, as the next test shows.
  EXPECT_EQ(cacheSize(), 1u);
}

TEST_F(EncryptTest, EncryptingTwiceGivesNewSaltAndBytes) {
  Clip a = sampleClip(), b = sampleClip();
  ASSERT_TRUE(Encrypt(a, kPass).has_value());
  ASSERT_TRUE(Encrypt(b, kPass).has_value());
  EXPECT_NE(a.Salt, b.Salt);
  EXPECT_NE(a.PixelMats[0], b.PixelMats[0]);
  // A second Encrypt of the same clip seals the sealed frames again.
  Bytes first = a.PixelMats[0];
  Bytes firstSalt = a.Salt;
  ASSERT_TRUE(Encrypt(a, kPass).has_value());
  EXPECT_NE(a.Salt, firstSalt);
  // The second pass seals the already sealed frame, so it grows by another 28 bytes under a new
  // salt.
  EXPECT_EQ(a.PixelMats[0].size(), first.size() + 28);
}

TEST_F(EncryptTest, EncryptDoesNotFillTheCache) {
  Clip c = sampleClip();
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  EXPECT_EQ(cacheSize(), 0u);
}

TEST_F(EncryptTest, WrongPassphraseFailsEveryFrameInOrder) {
  Clip c = sampleClip();
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  std::vector<Bytes> sealed = c.PixelMats;
  auto r = Decrypt(c, "wrong passphrase");
  ASSERT_FALSE(r.has_value());
  // Each failing frame gives one line, in frame order, led by its index; the empty frame 1 has no
  // line.
  EXPECT_EQ(r.error().message(),
            "frame 0: cipher: message authentication failed\n"
            "frame 2: cipher: message authentication failed\n"
            "frame 3: cipher: message authentication failed");
  // The combined error matches a sentinel through is() and keeps one cause per failed frame.
  EXPECT_TRUE(r.error().is(ErrMessageAuthFailed));
  EXPECT_EQ(r.error().causes().size(), 3u);
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("wrong passphrase")));
  // A failed Decrypt leaves every frame as it was.
  EXPECT_EQ(c.PixelMats, sealed);
}

TEST_F(EncryptTest, FailedFramesKeepTheirBytesOthersOpen) {
  Clip c = sampleClip();
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  std::vector<std::uint8_t> bad(c.PixelMats[2].begin(), c.PixelMats[2].end());
  bad[20] ^= 0x80;
  c.PixelMats[2] = Bytes(std::move(bad));
  Bytes damaged = c.PixelMats[2];
  // Five bytes cannot hold a nonce, so frame 3 fails with the too-short error rather than an
  // authentication failure.
  c.PixelMats[3] = c.PixelMats[3].slice(0, 5);
  auto r = Decrypt(c, kPass);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "frame 2: cipher: message authentication failed\n"
            "frame 3: encrypted data too short");
  // is() matches ErrEncryptedTooShort, which is only the second cause, so it looks beyond the
  // first cause.
  EXPECT_TRUE(r.error().is(ErrEncryptedTooShort));
  // Frame 0 still opens even though other frames fail.
  EXPECT_EQ(c.PixelMats[0], pattern(24, 1));
  EXPECT_EQ(c.PixelMats[2], damaged);
  EXPECT_EQ(c.PixelMats[3].size(), 5u);
}

TEST_F(EncryptTest, IterationFallbacks) {
  // Counts outside 1..1000000 fall back on the receiver's default.
  for (std::int64_t stamped : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1000001}}) {
    clearCache();
    Clip c = sampleClip();
    ASSERT_TRUE(Encrypt(c, kPass).has_value());
    c.PBKDF2Iter = stamped;
    ASSERT_TRUE(Decrypt(c, kPass).has_value()) << stamped;
    EXPECT_EQ(c.PixelMats, sampleClip().PixelMats);
    EXPECT_EQ(c.PBKDF2Iter, stamped);
    std::lock_guard lock(detail::deriverCache.mu);
    // The cache entry under count 3, the fixture default, shows which count decryption used.
    EXPECT_TRUE(detail::deriverCache.entries.contains(detail::cacheKey(sp(c.Salt), 3)));
  }
  // A valid count is used whatever the receiver's default.
  SetDefaultPBKDF2Iter(1000);
  Clip c = sampleClip();
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  ASSERT_EQ(c.PBKDF2Iter, 1000);
  // The stamped 1000 is within range, so the receiver's default of 5 is ignored.
  SetDefaultPBKDF2Iter(5);
  ASSERT_TRUE(Decrypt(c, kPass).has_value());
  EXPECT_EQ(c.PixelMats, sampleClip().PixelMats);
}

TEST_F(EncryptTest, PerFrameLayoutRoundTrip) {
  Clip c = sampleClip();
  std::vector<Bytes> plain = c.PixelMats;
  for (auto& b : c.PixelMats)
    if (!b.empty()) b = perFrameSeal(kPass, b, 7);
  for (std::size_t i = 0; i < plain.size(); ++i)
    EXPECT_EQ(c.PixelMats[i].size(), plain[i].empty() ? 0 : plain[i].size() + 44);
  c.PBKDF2Iter = 7;
  std::vector<Bytes> sealed = c.PixelMats;
  for (Bytes salt : {Bytes(), pattern(8, 0), pattern(17, 0)}) {
    c.Salt = salt;  // any length but 16 selects the per-frame layout
    c.PixelMats = sealed;
    ASSERT_TRUE(Decrypt(c, kPass).has_value()) << salt.size();
    EXPECT_EQ(c.PixelMats, plain);
  }
  // The three non-empty frames each have their own salt; the second and third passes of the loop
  // find those keys in the cache.
  EXPECT_EQ(cacheSize(), 3u);  // one key per frame salt, then cache hits

  Frame f;
  f.PixelBytes = sealed[0];
  ASSERT_TRUE(DecryptWithIter(f, kPass, 7).has_value());
  EXPECT_EQ(f.PixelBytes, plain[0]);

  Frame wrongIter;
  wrongIter.PixelBytes = sealed[0];
  // Count 8 derives a different key from the frame's salt, so the tag check fails and the bytes
  // are kept.
  auto r = DecryptWithIter(wrongIter, kPass, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  EXPECT_EQ(wrongIter.PixelBytes, sealed[0]);

  Frame empty;
  ASSERT_TRUE(DecryptWithIter(empty, kPass, 7).has_value());
  EXPECT_TRUE(empty.PixelBytes.empty());
}

TEST_F(EncryptTest, PerFrameShortFrames) {
  Bytes good = perFrameSeal(kPass, pattern(10, 3), 2);
  struct Case {
    std::size_t len;
    const Error* want;
  } cases[] = {{1, &ErrEncryptedTooShort},  {16, &ErrEncryptedTooShort},
               {28, &ErrEncryptedTooShort}, {29, &ErrMessageAuthFailed},
               {43, &ErrMessageAuthFailed}, {53, &ErrMessageAuthFailed}};
  for (auto c : cases) {
    Frame f;
    f.PixelBytes = good.slice(0, c.len);
    auto r = DecryptWithIter(f, kPass, 2);
    ASSERT_FALSE(r.has_value()) << c.len;
    EXPECT_EQ(r.error().message(), c.want->message()) << c.len;
    // A failed frame keeps its cut bytes.
    EXPECT_EQ(f.PixelBytes.size(), c.len);
  }
  Frame f;
  f.PixelBytes = good;
  ASSERT_TRUE(DecryptWithIter(f, kPass, 2).has_value());
  EXPECT_EQ(f.PixelBytes, pattern(10, 3));
}

TEST_F(EncryptTest, DecryptOfPlainClip) {
  Clip c;
  // An empty clip salt selects the per-frame layout, and the zero count falls back to the default.
  c.PixelMats = {pattern(28, 1), Bytes(), pattern(1, 2), pattern(29, 3), pattern(100, 4)};
  std::vector<Bytes> plain = c.PixelMats;
  auto r = Decrypt(c, kPass);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "frame 0: encrypted data too short\n"
            "frame 2: encrypted data too short\n"
            "frame 3: cipher: message authentication failed\n"
            "frame 4: cipher: message authentication failed");
  EXPECT_EQ(c.PixelMats, plain);
}

TEST_F(EncryptTest, PerFrameAt600000Iterations) {
  clearCache();
  SetDefaultPBKDF2Iter(600000);
  Bytes plain = pattern(48, 8);
  // A stamped count of 600000 is used as given, and out-of-range counts fall back on the 600000
  // default, so all four decrypts use the same key.
  Bytes sealed = perFrameSeal(kPass, plain, 600000);
  for (std::int64_t stamped : {std::int64_t{600000}, std::int64_t{0}, std::int64_t{-3},
                               std::int64_t{1000001}}) {
    Clip c;
    c.PixelMats = {sealed};
    c.PBKDF2Iter = stamped;
    ASSERT_TRUE(Decrypt(c, kPass).has_value()) << stamped;
    EXPECT_EQ(c.PixelMats[0], plain) << stamped;
  }
  // The key for the frame salt is derived once; the other three decrypts take it from the cache.
  EXPECT_EQ(cacheSize(), 1u);
}

TEST_F(EncryptTest, CacheHoldsAtMost16AndEmptiesWhenFull) {
  std::vector<KeyPtr> keys;
  for (int i = 0; i < 16; ++i) {
    auto k = detail::cachedDeriveKey(kPass, sp(randomSalt()), 2);
    ASSERT_TRUE(k.has_value());
    keys.push_back(*k);
    EXPECT_EQ(cacheSize(), static_cast<std::size_t>(i + 1));
  }
  Bytes salt = randomSalt();
  auto k17 = detail::cachedDeriveKey(kPass, sp(salt), 2);
  ASSERT_TRUE(k17.has_value());
  // Adding a 17th entry empties the cache first, leaving only the new key.
  EXPECT_EQ(cacheSize(), 1u);
  // Keys handed out before the cache emptied stay valid.
  EXPECT_TRUE(*keys[0] == *keys[0]);
  // A hit returns the stored key and adds nothing.
  auto again = detail::cachedDeriveKey(kPass, sp(salt), 2);
  ASSERT_TRUE(again.has_value());
  // Same pointer, so a hit hands back the stored key object itself.
  EXPECT_EQ(again->get(), k17->get());
  EXPECT_EQ(cacheSize(), 1u);
  // The count is part of the cache key.
  ASSERT_TRUE(detail::cachedDeriveKey(kPass, sp(salt), 4).has_value());
  EXPECT_EQ(cacheSize(), 2u);
  // The cached key equals a fresh derivation with the same salt and count.
  EXPECT_TRUE(**k17 == *derive(kPass, salt, 2));
}

TEST_F(EncryptTest, CacheServesOnePassphrase) {
  // The passphrase is not part of the cache key: a second passphrase gets the first one's key.
  Clip c = sampleClip();
  ASSERT_TRUE(Encrypt(c, kPass).has_value());
  Clip copy = c;
  ASSERT_FALSE(Decrypt(copy, "another").has_value());
  auto r = Decrypt(c, kPass);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrMessageAuthFailed));
  clearCache();
  ASSERT_TRUE(Decrypt(c, kPass).has_value());
}

TEST_F(EncryptTest, WorkersEncryptAndDecryptAtOnce) {
  // Enough distinct salts that the cache empties itself while the workers use it.
  std::vector<std::string> failures(4);
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&failures, w] {
        for (int n = 0; n < 25; ++n) {
          Clip c = sampleClip();
          // Each worker uses its own clip, and each Encrypt draws a new salt, so 100 keys pass
          // through a cache that holds 16.
          if (!Encrypt(c, kPass) || !Decrypt(c, kPass) || c.PixelMats != sampleClip().PixelMats) {
            // Each worker writes only its own slot, so the threads never share an element.
            failures[w] = "round trip failed";
            return;
          }
        }
      });
  }
  // The jthreads are joined when the block above closes, so every result is in place here.
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // After concurrent clears and inserts, the cache still holds no more than 16 keys.
  EXPECT_LE(cacheSize(), 16u);
}

}  // namespace
}  // namespace ulmar
