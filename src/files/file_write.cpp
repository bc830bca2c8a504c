#include "files/file_write.h"

#include <system_error>

#include "platform/mapped_file.h"

namespace qvl {

namespace {

// The bytes are on the disk when this returns: a name given to the file
// afterwards can never stand for fewer bytes than were written, whatever
// the file system writes first after a power loss.
Result<void> write_all(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto file = platform::PositionedWriter::create(path.string());
  if (!file) return std::move(file).take_error();
  if (auto written = (*file)->write(bytes); !written) return written;
  if (auto flushed = (*file)->flush(); !flushed) return flushed;
  if (auto synced = (*file)->sync_data(); !synced) return synced;
  return (*file)->close();
}

}  // namespace

Result<void> write_file_via_temp(const std::filesystem::path& final_path,
                                 const std::filesystem::path& temp_path,
                                 std::span<const std::uint8_t> bytes) {
  auto written = write_all(temp_path, bytes);
  if (written) written = platform::replace_file(temp_path.string(), final_path.string());
  if (written) return success();
  std::error_code ignored;
  std::filesystem::remove(temp_path, ignored);
  return written;
}

}  // namespace qvl
