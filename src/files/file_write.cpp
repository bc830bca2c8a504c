#include "files/file_write.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/text.h"

namespace qvl {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<void> write_all(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(os_error_text(errno));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return fail(os_error_text(errno));
  }
  // Closing flushes the last buffered bytes, so its failure is a write failure.
  if (std::fclose(file.release()) != 0) return fail(os_error_text(errno));
  return success();
}

}  // namespace

Result<void> write_file_via_temp(const std::filesystem::path& final_path,
                                 const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes) {
  auto written = write_all(temp_path, bytes);
  std::error_code error;
  if (written) {
    std::filesystem::rename(temp_path, final_path, error);
    if (!error) return success();
    written = fail(os_error_text(error.value()));
  }
  std::filesystem::remove(temp_path, error);
  return written;
}

}  // namespace qvl
