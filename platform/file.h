#pragma once
// Opening and reading files named by text from a configuration or the command line.

#include <cstddef>
#include <string>

#include <sys/types.h>

#include "platform/error.h"

namespace ulmar {

// open(2) of path. A path that holds a NUL byte opens nothing and fails with EINVAL (-1, errno
// set), as the system fails a path it cannot take: passed on as it is, it would open the name
// cut at the NUL instead.
int openPath(const std::string& path, int flags, mode_t mode = 0) noexcept;

// What a configuration, key or pipeline file may hold: far more than any needs, little enough
// that a path such as /dev/zero fails instead of filling memory.
inline constexpr std::size_t maxConfigFileBytes = 16u << 20;

// The whole file at path; a file of more than maxBytes fails. The failure reads "open PATH:
// reason", "read PATH: reason" or "read PATH: larger than N bytes", the path's control
// characters escaped, as it may be anything a configuration holds.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);

}  // namespace ulmar
