/*
 * Checks pbkdf2HmacSha256 in three ways: against fixed expected outputs, against OpenSSL's
 * PKCS5_PBKDF2_HMAC with SHA-256 over edge and random sizes, and for refusing zero iterations. The
 * helper ours runs the function under test into a pre-filled buffer, and openssl computes the
 * reference into a fresh one. toHex turns both into strings so that a mismatch prints readably.
 */
#include "frame/pbkdf2.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace ulmar {
namespace {

// Copies the view's bytes with any embedded NULs, so the salt "sa\0lt" keeps all five bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Lower-case hex, two digits per byte, high nibble first, so byte 0x3c becomes "3c".
std::string toHex(const std::vector<std::uint8_t>& v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<std::uint8_t> ours(std::string_view pass, const std::vector<std::uint8_t>& salt,
                               std::uint64_t iter, std::size_t len) {
  // Pre-filled with 0xee so that any byte the function leaves unwritten shows up as a mismatch
  // rather than a lucky zero.
  std::vector<std::uint8_t> out(len, 0xee);
  auto r = pbkdf2HmacSha256(pass, salt, iter, out);
  // A failure is recorded, but the buffer is still returned, so the caller's comparison also fails
  // and prints both hex strings.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return out;
}

std::vector<std::uint8_t> openssl(std::string_view pass, const std::vector<std::uint8_t>& salt,
                                  int iter, std::size_t len) {
  // An empty string_view or vector may give a null data(), so a non-null pointer is passed with
  // length zero and the empty-input cases still reach the derivation.
  static const std::uint8_t none = 0;
  std::vector<std::uint8_t> out(len);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(pass.empty() ? "" : pass.data(), static_cast<int>(pass.size()),
                              salt.empty() ? &none : salt.data(), static_cast<int>(salt.size()),
                              iter, EVP_sha256(), static_cast<int>(len), out.data()),
            1);
  return out;
}

TEST(Pbkdf2Test, PublishedVectors) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view pass, salt;
    std::uint64_t iter;
    std::string_view hex;  // the output length is half its digits
  } cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {"pass\0word"sv, "sa\0lt"sv, 4096, "89b69d0516f829893c696226650a8687"},
      // Two output blocks.
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    // The output length comes from the expected hex: 64 digits ask for 32 bytes, and the two-block
    // entries ask for 64.
    EXPECT_EQ(toHex(ours(c.pass, bytes(c.salt), c.iter, c.hex.size() / 2)), c.hex)
        << c.pass << " " << c.iter;
  }
}

TEST(Pbkdf2Test, MatchesOpenSSL) {
  struct Case {
    std::size_t pass, salt;
    int iter;
    std::size_t len;
  };
  // The edges first: HMAC keys around one block, no salt, one iteration, outputs around the
  // digest size; then random ones.
  std::vector<Case> cases = {
      {0, 0, 1, 32},   {0, 16, 2, 32},  {63, 16, 3, 32},  {64, 16, 3, 32},  {65, 16, 3, 32},
      {200, 0, 1, 1},  {1, 1, 1, 31},   {32, 55, 5, 33},  {32, 56, 5, 64},  {32, 60, 5, 65},
      {128, 100, 7, 96}, {16, 16, 1000, 97},
  };
  // A fixed seed makes the random cases and their passphrase and salt bytes repeat on every run.
  std::mt19937 rng(20261216);
  auto pick = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int i = 0; i < 150; ++i)
    cases.push_back({pick(0, 200), pick(0, 100), static_cast<int>(pick(1, 3000)), pick(1, 100)});

  for (const Case& c : cases) {
    // Passphrase bytes span 0 to 255, NUL included, so the length has to come from the string's
    // size and not from a terminator.
    std::string pass(c.pass, '\0');
    for (char& ch : pass) ch = static_cast<char>(pick(0, 255));
    std::vector<std::uint8_t> salt(c.salt);
    for (auto& b : salt) b = static_cast<std::uint8_t>(pick(0, 255));
    EXPECT_EQ(toHex(ours(pass, salt, static_cast<std::uint64_t>(c.iter), c.len)),
              toHex(openssl(pass, salt, c.iter, c.len)))
        << "passphrase " << c.pass << " bytes, salt " << c.salt << " bytes, " << c.iter
        << " iterations, " << c.len << " bytes out";
  }
}

TEST(Pbkdf2Test, RefusesZeroIterations) {
  std::vector<std::uint8_t> out(32);
  auto r = pbkdf2HmacSha256("secret", bytes("salt"), 0, out);
  ASSERT_FALSE(r.has_value());
  // Besides refusing, the error text must not echo the passphrase.
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ulmar
