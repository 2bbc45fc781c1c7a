/*
 * Reads a whole file in binary, so its bytes come back unchanged.
 */
#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace ulmar::testing {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ulmar::testing
