#include "platform/alloc.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace ulmar {

LargeBuffer::LargeBuffer(std::size_t n) {
  // A zero-sized buffer still has an address, as new[] gives one.
  data_ = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (!data_) throw std::bad_alloc();
  size_ = capacity_ = n;
}

LargeBuffer::~LargeBuffer() { std::free(data_); }

LargeBuffer::LargeBuffer(LargeBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void LargeBuffer::resize(std::size_t n) {
  if (n > capacity_) {
    // realloc leaves the old block as it was when it fails.
    auto* p = static_cast<std::uint8_t*>(std::realloc(data_, n));
    if (!p) throw std::bad_alloc();
    data_ = p;
    capacity_ = n;
  }
  size_ = n;
}

}  // namespace ulmar
