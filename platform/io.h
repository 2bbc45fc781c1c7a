#pragma once
// Byte streams: what the record codec, the token line and the wire clip read and write.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/error.h"

namespace ulmar {

// The normal end of a stream, and a stream that ended inside a unit it had begun.
inline const Error ErrEOF{"EOF"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (for a non-empty buf), or fails; ErrEOF at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf or fails.
  virtual Result<> write(std::span<const std::uint8_t> buf) = 0;
  // Writes every part in order, as one stream of bytes, or fails; empty parts add nothing.
  virtual Result<> writeParts(std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (auto r = write(part); !r) return r;
    }
    return {};
  }
};

// Fills buf: ErrEOF when nothing was read, ErrUnexpectedEOF when the stream ended part way.
inline Result<> readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.read(buf.subspan(got));
    if (!n) {
      if (n.error().is(ErrEOF)) return fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return fail(n.error());
    }
    got += *n;
  }
  return {};
}

// Appends everything written to a vector in memory.
class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  Result<> write(std::span<const std::uint8_t> buf) override {
    out_.insert(out_.end(), buf.begin(), buf.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads from bytes in memory.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return fail(ErrEOF);
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t offset() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace ulmar
