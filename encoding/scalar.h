#pragma once
// The scalar forms of the record encoding, in one place for writing and reading: unsigned
// integers, signed ones (zigzag), floating-point numbers and byte strings. The encoder
// writes through a sink, so that the same code counts a message's bytes and writes them.

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "encoding/malformed.h"
#include "frame/bytes.h"
#include "platform/error.h"

namespace ulmar::encoding {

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
// Records a message as pieces without copying its long byte strings: those stay where they
// are, everything else goes to one side buffer. Side pieces are kept as offsets, as the buffer
// may move while it grows.
struct GatherSink {
  // Shorter strings are cheaper copied than sent as a piece of their own.
  static constexpr std::size_t longBytes = 4096;
  struct Piece {
    const std::uint8_t* outside;  // null: side bytes at offset
    std::size_t offset;
    std::size_t size;
  };
  std::vector<std::uint8_t> side;
  std::vector<Piece> pieces;
  std::size_t sideMark = 0;  // side bytes before this are in pieces already

  void byte(std::uint8_t b) { side.push_back(b); }
  void bytes(const void* d, std::size_t k) {
    const auto* b = static_cast<const std::uint8_t*>(d);
    if (k < longBytes) {
      side.insert(side.end(), b, b + k);
      return;
    }
    closeSide();
    pieces.push_back({b, 0, k});
  }
  void closeSide() {
    if (side.size() == sideMark) return;
    pieces.push_back({nullptr, sideMark, side.size() - sideMark});
    sideMark = side.size();
  }
};

// An unsigned integer below 0x80 is its own byte; a larger one is 256 minus its byte count,
// then those bytes, most significant first.
inline constexpr unsigned maxUintFollowing = 8;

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
inline std::int64_t unzigzag(std::uint64_t u) {
  return (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
}
template <class S>
void intTo(S& s, std::int64_t n) {
  uintTo(s, zigzag(n));
}
inline std::uint64_t floatBits(double v) { return __builtin_bswap64(std::bit_cast<std::uint64_t>(v)); }

// How many bytes follow the first byte of an unsigned integer; above maxUintFollowing the
// form is invalid.
inline unsigned uintFollowing(std::uint8_t first) { return first <= 0x7f ? 0 : 256u - first; }

// One unsigned integer read from the start of bytes: its value and the bytes it took, or why
// it cannot be read (each caller words that failure for its own place).
struct UintRead {
  enum Status { Ok, Short, Invalid } status = Ok;
  std::uint64_t value = 0;
  std::size_t size = 0;  // bytes taken; for Invalid, the byte count the form announced
};
inline UintRead readUint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {UintRead::Short};
  const std::uint8_t b = bytes[0];
  if (b <= 0x7f) return {UintRead::Ok, b, 1};
  const unsigned k = uintFollowing(b);
  if (k > maxUintFollowing) return {UintRead::Invalid, 0, k};
  if (k > bytes.size() - 1) return {UintRead::Short};
  std::uint64_t x = 0;
  for (unsigned i = 1; i <= k; ++i) x = (x << 8) | bytes[i];
  return {UintRead::Ok, x, 1 + std::size_t{k}};
}

// The scalar forms appended to a vector, for the definition writer and for streams made by
// hand (peers and tests).
void putUint(std::vector<std::uint8_t>& out, std::uint64_t x);
void putInt(std::vector<std::uint8_t>& out, std::int64_t n);
void putFloat(std::vector<std::uint8_t>& out, double v);
void putString(std::vector<std::uint8_t>& out, std::string_view s);

// Reads the scalars of one message body; slices share its buffer.
struct Cursor {
  const Bytes& msg;
  std::size_t pos = 0;

  std::size_t left() const { return msg.size() - pos; }

  Result<std::uint64_t> getUint() {
    const UintRead u = readUint(std::span(msg.data() + pos, left()));
    if (u.status == UintRead::Invalid) return fail(malformed(fmt::format("integer announces {} bytes", u.size)));
    if (u.status == UintRead::Short) return fail(malformed("integer reaches past the end of its message"));
    pos += u.size;
    return u.value;
  }
  Result<std::int64_t> getInt() {
    auto u = getUint();
    if (!u) return fail(u.error());
    return unzigzag(*u);
  }
  // A count or length whose items, each at least minEach bytes, must lie inside the message.
  Result<std::size_t> getCount(std::size_t minEach = 1) {
    auto n = getUint();
    if (!n) return fail(n.error());
    if (*n > left() / minEach)
      return fail(malformed(fmt::format("count {} reaches past the end of its message", *n)));
    return static_cast<std::size_t>(*n);
  }
  Result<Bytes> getBytes() {
    auto n = getCount();
    if (!n) return fail(n.error());
    Bytes b = msg.slice(pos, *n);
    pos += *n;
    return b;
  }
  Result<std::string_view> getStringView() {
    auto n = getCount();
    if (!n) return fail(n.error());
    std::string_view s(reinterpret_cast<const char*>(msg.data()) + pos, *n);
    pos += *n;
    return s;
  }
};

// A step whose value is not needed.
template <class T>
Result<> drop(Result<T> r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace ulmar::encoding
