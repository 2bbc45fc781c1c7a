#pragma once
// Opening files named by text from a configuration.

#include <string>

#include <sys/types.h>

namespace ulmar {

// open(2) of path. A path that holds a NUL byte opens nothing and fails with EINVAL (-1, errno
// set), as the system fails a path it cannot take: passed on as it is, it would open the name
// cut at the NUL instead.
int openPath(const std::string& path, int flags, mode_t mode = 0) noexcept;

}  // namespace ulmar
