#pragma once
// File-name patterns: '*' any run of characters but '/', a leading dot included; '?' one such
// character; "[...]" a class (ranges a-z, negation with a leading '^'); '\' quotes the next
// character. Matching is per path component.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ulmar {

inline const Error ErrBadPattern{"syntax error in pattern"};

// Whether name as a whole matches pattern; ErrBadPattern when pattern is malformed anywhere.
Result<bool> Match(std::string_view pattern, std::string_view name);

// Paths matching pattern, lexically sorted within each directory. A pattern without special
// characters yields itself when it exists. Unreadable directories are skipped; the only error
// is ErrBadPattern.
Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace ulmar
