// Feeds arbitrary bytes to the record decoder, over a whole buffer and over a reader that
// hands out a few bytes at a time. Every clip it accepts must encode and decode back to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoding/decoder.h"
#include "encoding/encoder.h"

namespace {

class ChunkReader final : public ulmar::Reader {
 public:
  ChunkReader(const std::uint8_t* data, std::size_t size, std::size_t step) : data_(data), size_(size), step_(step) {}
  ulmar::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == size_) return ulmar::fail(ulmar::ErrEOF);
    const std::size_t n = std::min({buf.size(), step_, size_ - pos_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

void roundTrip(const ulmar::Clip& c) {
  auto once = ulmar::encodeClip(c);
  if (!once) std::abort();
  ulmar::RecordDecoder dec{ulmar::Bytes::copyOf(once->data(), once->size())};
  auto back = dec.decode();
  if (!back) std::abort();
  auto twice = ulmar::encodeClip(*back);
  if (!twice || *twice != *once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    ulmar::RecordDecoder dec(ulmar::Bytes::copyOf(data, size));
    for (int i = 0; i < 8; ++i) {
      auto c = dec.decode();
      if (!c) break;
      roundTrip(*c);
    }
  }
  {
    ChunkReader r(data, size, size % 7 + 1);
    ulmar::RecordDecoder dec(r);
    for (int i = 0; i < 8; ++i)
      if (!dec.decode()) break;
  }
  return 0;
}
