#include "files/file_write.h"

namespace qvl {

Result<void> write_file_via_temp(const platform::Directory& dir, std::string_view final_name,
                                 std::string_view temp_name, std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = dir.replace_with_file(temp_name, text);
  if (written) written = dir.rename(temp_name, final_name);
  if (written) return success();
  (void)dir.remove_file(temp_name);
  return written;
}

}  // namespace qvl
