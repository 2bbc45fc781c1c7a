/*
 * Opens paths, refusing any that hold a NUL byte, and reads whole files up to a byte cap. Each
 * failure becomes an error that names the escaped path.
 */
#include "platform/file.h"

#include <cerrno>

#include "platform/quote.h"

#include <fcntl.h>
#include <unistd.h>

namespace ulmar {

int openPath(const std::string& path, int flags, mode_t mode) noexcept {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), flags, mode);
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  const int fd = openPath(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("open {}: {}", escapeControls(path), errnoText(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, as close may overwrite it before the message is built.
      const int err = errno;
      ::close(fd);
      return fail(errorf("read {}: {}", escapeControls(path), errnoText(err)));
    }
    if (n == 0) break;
    // Comparing against the room left cannot overflow, since data never grows past maxBytes. With
    // maxBytes 10 and 8 bytes held, a 3-byte read fails.
    if (static_cast<std::size_t>(n) > maxBytes - data.size()) {
      ::close(fd);
      return fail(errorf("read {}: larger than {} bytes", escapeControls(path), maxBytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace ulmar
