#pragma once
// A folder that a test runs programs from as another user.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace ulmar::testing {

// A folder of the test's own, open to every user, removed at the end.
class OpenFolder {
 public:
  OpenFolder() {
    dir_ = makeTempDir("open-folder");
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
  }
  ~OpenFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& text, bool executable = false) const {
    std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
    std::ofstream(path(name)) << text;
    using std::filesystem::perms;
    if (executable)
      std::filesystem::permissions(path(name), perms::owner_all | perms::group_exec | perms::others_exec,
                                   std::filesystem::perm_options::add);
    return path(name);
  }
  // A copy of a built program that another user can run: the build tree may lie in a folder
  // closed to other users.
  std::string copy(const std::string& rel) const {
    const std::string to = path(std::filesystem::path(rel).filename().string());
    std::filesystem::copy_file(program(rel), to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    return to;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace ulmar::testing
