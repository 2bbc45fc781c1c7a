#pragma once
// PBKDF2 with HMAC-SHA-256, byte for byte what OpenSSL's PKCS5_PBKDF2_HMAC gives with
// EVP_sha256(). The HMAC key's inner and outer states are computed once; every further
// iteration is then two SHA-256 block compressions of OpenSSL's on a fixed padded block,
// without the per-iteration context copies of the generic call.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace ulmar {

// Fills out (any length; blocks of 32 bytes are derived as many as it needs) from the
// password's bytes as they are, the salt and the count. Fails for a count below 1 or an
// output of more than 2^32-1 blocks.
Result<> pbkdf2HmacSha256(std::string_view password, std::span<const std::uint8_t> salt,
                          std::uint64_t iterations, std::span<std::uint8_t> out);

}  // namespace ulmar
