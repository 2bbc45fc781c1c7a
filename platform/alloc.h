#pragma once
// Clip buffers run to tens of megabytes. They come from the process's allocator (jemalloc,
// linked into every program that handles clips), which reuses freed pages while work flows and
// hands them back to the system a few seconds after; this type only owns them.

#include <cstddef>
#include <cstdint>

namespace ulmar {

// Uninitialised bytes, owned alone, freed when destroyed.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Throws std::bad_alloc when there is no memory, like operator new.
  explicit LargeBuffer(std::size_t n);
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& o) noexcept;
  LargeBuffer& operator=(LargeBuffer&& o) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Now n bytes, the first min(n, size()) kept; growing may move them. Throws std::bad_alloc,
  // the buffer unchanged, when there is no memory.
  void resize(std::size_t n);

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace ulmar
