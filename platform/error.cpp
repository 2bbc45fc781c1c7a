/*
 * Returns strerror's text for err with a lone leading capital lowered, leaving a text that opens
 * with two capitals as it is.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace ulmar {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  const auto upper = [&](std::size_t i) { return i < s.size() && std::isupper(static_cast<unsigned char>(s[i])); };
  if (upper(0) && !upper(1)) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace ulmar
