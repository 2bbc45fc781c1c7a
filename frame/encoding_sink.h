#pragma once
// Where the encoder writes: the same code counts a message's bytes with one sink and writes
// them with another. Internal to the encoder and the definition writer.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ulmar::recordwire {

struct SizeSink {
  std::uint64_t n = 0;
  void byte(std::uint8_t) { ++n; }
  void bytes(const void*, std::size_t k) { n += k; }
};
struct VecSink {
  std::vector<std::uint8_t>& v;
  void byte(std::uint8_t b) { v.push_back(b); }
  void bytes(const void* d, std::size_t k) {
    const auto* b = static_cast<const std::uint8_t*>(d);
    v.insert(v.end(), b, b + k);
  }
};
// Into room sized by a SizeSink pass.
struct SpanSink {
  std::uint8_t* p;
  void byte(std::uint8_t b) { *p++ = b; }
  void bytes(const void* d, std::size_t k) {
    if (k == 0) return;
    std::memcpy(p, d, k);
    p += k;
  }
};

template <class S>
void uintTo(S& s, std::uint64_t x) {
  if (x <= 0x7f) {
    s.byte(static_cast<std::uint8_t>(x));
    return;
  }
  const int k = (64 - std::countl_zero(x) + 7) / 8;
  s.byte(static_cast<std::uint8_t>(256 - k));
  for (int i = k - 1; i >= 0; --i) s.byte(static_cast<std::uint8_t>(x >> (8 * i)));
}
inline std::uint64_t zigzag(std::int64_t n) {
  return n >= 0 ? static_cast<std::uint64_t>(n) << 1 : (~static_cast<std::uint64_t>(n) << 1) | 1;
}
template <class S>
void intTo(S& s, std::int64_t n) {
  uintTo(s, zigzag(n));
}

inline std::uint64_t floatBits(double v) { return __builtin_bswap64(std::bit_cast<std::uint64_t>(v)); }

}  // namespace ulmar::recordwire
