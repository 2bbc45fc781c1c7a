/*
 * Appends the scalar forms to a byte vector by wrapping it in a VecSink and reusing the sink
 * encoders; strings go as their length, then their bytes.
 */
#include "encoding/scalar.h"

namespace ulmar::encoding {

void putUint(std::vector<std::uint8_t>& out, std::uint64_t x) {
  VecSink s{out};
  uintTo(s, x);
}
void putInt(std::vector<std::uint8_t>& out, std::int64_t n) {
  VecSink s{out};
  intTo(s, n);
}
void putFloat(std::vector<std::uint8_t>& out, double v) { putUint(out, floatBits(v)); }
void putString(std::vector<std::uint8_t>& out, std::string_view s) {
  putUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace ulmar::encoding
