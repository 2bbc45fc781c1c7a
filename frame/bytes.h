#pragma once
// An immutable, reference-counted byte string. Copies and slices share the bytes;
// nothing ever writes through one, so pixels travel between tasks without copying.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/alloc.h"

namespace ulmar {

class Bytes {
 public:
  Bytes() = default;

  // Takes ownership of the buffer without copying it.
  explicit Bytes(std::vector<std::uint8_t>&& buf) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(buf));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }

  // Takes ownership of the buffer's size() bytes without copying them; they are freed when the
  // last copy or slice is gone.
  explicit Bytes(LargeBuffer&& buf) {
    auto owner = std::make_shared<const LargeBuffer>(std::move(buf));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }

  // A view of size bytes at data that keeps owner alive.
  Bytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  static Bytes copyOf(const void* data, std::size_t size) {
    LargeBuffer buf(size);
    if (size > 0) std::memcpy(buf.data(), data, size);
    return Bytes(std::move(buf));
  }
  static Bytes copyOf(std::string_view s) { return copyOf(s.data(), s.size()); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Bytes [offset, offset+len) sharing this buffer; the caller keeps the range inside.
  Bytes slice(std::size_t offset, std::size_t len) const { return Bytes(owner_, data_ + offset, len); }

  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ulmar
