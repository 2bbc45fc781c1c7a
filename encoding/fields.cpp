/*
 * Packs a received record type's field table into one byte vector and reads fields back by index,
 * jumping to a noted offset every 32 fields.
 */
#include "encoding/fields.h"

namespace ulmar::encoding {
namespace {

void packUint(std::vector<std::uint8_t>& out, std::uint64_t x) {
  // Seven bits a byte, low ones first, with the high bit set on all but the last: 300 becomes 0xAC
  // 0x02.
  for (; x > 0x7f; x >>= 7) out.push_back(static_cast<std::uint8_t>(x | 0x80));
  out.push_back(static_cast<std::uint8_t>(x));
}

// Only ever reads what packUint wrote.
std::uint64_t unpackUint(const std::uint8_t* p, std::size_t& pos) {
  std::uint64_t x = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = p[pos++];
    x |= std::uint64_t{b & 0x7fu} << shift;
    if (b <= 0x7f) return x;
  }
}

}  // namespace

void WireFields::add(std::string_view name, std::int64_t type) {
  if (count_ % markEvery == 0) marks_.push_back(static_cast<std::uint32_t>(packed_.size()));
  packUint(packed_, name.size());
  packed_.insert(packed_.end(), name.begin(), name.end());
  packUint(packed_, static_cast<std::uint64_t>(type));
  ++count_;
}

void WireFields::shrink() {
  packed_.shrink_to_fit();
  marks_.shrink_to_fit();
}

WireFields::Entry WireFields::Walk::at(std::size_t j) {
  // Restarts at a mark only when j lies behind the walk or in another block of 32. After at(70),
  // index_ is 71, so at(71) reads one field while at(5) restarts at mark 0.
  if (j < index_ || j / markEvery != index_ / markEvery) {
    index_ = j / markEvery * markEvery;
    pos_ = f_.marks_[j / markEvery];
  }
  const std::uint8_t* p = f_.packed_.data();
  for (;;) {
    const auto len = static_cast<std::size_t>(unpackUint(p, pos_));
    const std::string_view name(reinterpret_cast<const char*>(p) + pos_, len);
    pos_ += len;
    const auto type = static_cast<std::int64_t>(unpackUint(p, pos_));
    if (index_++ == j) return Entry{name, type};
  }
}

}  // namespace ulmar::encoding
