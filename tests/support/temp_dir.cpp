/*
 * Makes a unique folder under the system's temporary folder: mkdtemp fills in the XXXXXX ending in
 * place, and any failure gives an empty path.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace ulmar::testing {

std::filesystem::path makeTempDir(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::string tmpl = (tmp / prefix).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

}  // namespace ulmar::testing
