#pragma once
// Opening and reading files named by text from a configuration or the command line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace ulmar {

// open(2) of path. A path that holds a NUL byte opens nothing and fails with EINVAL (-1, errno
// set), as the system fails a path it cannot take: passed on as it is, it would open the name
// cut at the NUL instead.
int openPath(const std::string& path, int flags, mode_t mode = 0) noexcept;

// Why a whole-file read failed: the call ("open" or "read") and its errno, or a file larger
// than the cap. Callers word it, because their texts differ.
struct FileReadFailure {
  std::string_view call;
  int err = 0;
  bool tooLarge = false;
};

// The whole file at path; a file of more than maxBytes (a path such as /dev/zero) fails
// instead of filling memory.
std::expected<std::string, FileReadFailure> readWholeFile(const std::string& path,
                                                          std::size_t maxBytes = SIZE_MAX);

}  // namespace ulmar
