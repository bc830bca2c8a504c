// Shared by the launcher-core test executables: one private temporary folder
// per test process that holds APP_DATA_DIR (a set-once cell) and the user's
// configuration folder (where the token key lives), removed at exit; small
// file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app_data_dir.h"
#include "support/eventually.h"
#include "support/test_files.h"

namespace qvl::test {

namespace fs = std::filesystem;

class ProcessTempRoot {
 public:
  ProcessTempRoot() {
    fs::create_directories(app_data());
    fs::create_directories(config());
    setenv("XDG_CONFIG_HOME", config().c_str(), 1);
    set_app_data_dir(app_data());
  }
  const fs::path& root() const { return folder_.path(); }
  fs::path app_data() const { return root() / "app_data"; }
  fs::path config() const { return root() / "config"; }

 private:
  TempFolder folder_{"qvl_core_test"};
};

// Creates the process's temporary root on first use; later calls return it.
inline const ProcessTempRoot& temp_root() {
  static ProcessTempRoot root;
  return root;
}

inline fs::path launcher_db_path() { return temp_root().app_data() / "launcher.db"; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace qvl::test
