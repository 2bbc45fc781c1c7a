#pragma once
// A folder of the test's or benchmark's own under the system's temporary folder.

#include <filesystem>
#include <string_view>

namespace ulmar::testing {

// A new empty folder named prefix plus a unique ending, readable by this user only; an empty path
// when none can be made. The caller removes it.
std::filesystem::path makeTempDir(std::string_view prefix);

}  // namespace ulmar::testing
