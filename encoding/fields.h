#pragma once
// The packed field table of a received record type.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ulmar::encoding {

// A record type's fields, kept in about the bytes their definition took: per field its
// name's length, its name and its type id, the numbers in groups of seven bits. Where every
// 32nd field starts is noted, so that finding a field reads at most 31 others.
class WireFields {
 public:
  struct Entry {
    std::string_view name;
    std::int64_t type = 0;
  };

  std::size_t size() const { return count_; }
  // While the definition is read; throws std::bad_alloc.
  void add(std::string_view name, std::int64_t type);
  // Once all are added: no spare room is kept.
  void shrink();

  // Reads fields by index; cheapest when the indexes asked for rise, as a record's do.
  class Walk {
   public:
    explicit Walk(const WireFields& f) : f_(f) {}
    // j must be below size().
    Entry at(std::size_t j);

   private:
    const WireFields& f_;
    std::size_t index_ = 0;  // of the field that starts at pos_
    std::size_t pos_ = 0;
  };

 private:
  static constexpr std::size_t markEvery = 32;
  std::vector<std::uint8_t> packed_;
  std::vector<std::uint32_t> marks_;
  std::size_t count_ = 0;
};

}  // namespace ulmar::encoding
