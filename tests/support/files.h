#pragma once
// Whole files as the tests read them back: logs, outputs, /proc entries.

#include <filesystem>
#include <string>

namespace ulmar::testing {

// The bytes of the file at path; empty when it is missing or cannot be read.
std::string fileText(const std::filesystem::path& path);

}  // namespace ulmar::testing
