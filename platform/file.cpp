#include "platform/file.h"

#include <cerrno>

#include <fcntl.h>

namespace ulmar {

int openPath(const std::string& path, int flags, mode_t mode) noexcept {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

}  // namespace ulmar
