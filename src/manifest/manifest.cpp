#include "manifest/manifest.h"

namespace qvl {

Result<std::vector<FileSpec>> load_manifest(const std::string& url, AppHandle& app) {
  return load_manifest(url, app, ManifestFetchSettings{});
}

Result<std::vector<FileSpec>> load_manifest(const std::string&, AppHandle&, const ManifestFetchSettings&) {
  return fail("manifest loading is not available in this build yet");
}

Result<std::vector<FileSpec>> parse_manifest(std::string_view) {
  return fail("manifest parsing is not available in this build yet");
}

bool is_safe_manifest_path(std::string_view) { return false; }
bool is_safe_bundle_id(std::string_view) { return false; }

}  // namespace qvl
