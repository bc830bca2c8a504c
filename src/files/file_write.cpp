/*
 * Replaces a file in two steps, with write_file_via_temp running both in a row. Between them the
 * caller holds the PendingFile and must pass the same directory and temporary name to the second.
 */
#include "files/file_write.h"

namespace qvl {

Result<void> write_file_via_temp(const platform::Directory& dir, std::string_view final_name,
                                 std::string_view temp_name, std::span<const std::uint8_t> bytes) {
  auto begun = begin_file_via_temp(dir, temp_name, bytes);
  if (!begun) return std::move(begun).take_error();
  return finish_file_via_temp(dir, *begun, final_name, temp_name);
}

Result<platform::PendingFile> begin_file_via_temp(const platform::Directory& dir, std::string_view temp_name,
                                                  std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto begun = dir.begin_replace_with_file(temp_name, text);
  // The removal's own result is dropped so that the caller sees why the write failed.
  if (!begun) (void)dir.remove_file(temp_name);
  return begun;
}

Result<void> finish_file_via_temp(const platform::Directory& dir, platform::PendingFile& file,
                                  std::string_view final_name, std::string_view temp_name) {
  auto written = file.finish();
  // The rename waits for a successful finish; otherwise the final name could point at incomplete
  // data.
  if (written) written = dir.rename(temp_name, final_name);
  if (written) return success();
  (void)dir.remove_file(temp_name);
  return written;
}

}  // namespace qvl
