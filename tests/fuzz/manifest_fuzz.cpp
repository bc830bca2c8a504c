// Fuzz target for the manifest reader and its safety checks. Whatever the
// bytes, parse_manifest must return (no crash, no sanitizer finding), and a
// list it returns must hold only what the checks let through; the checks
// themselves must agree with their stated rules.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "manifest/manifest.h"

namespace {

using qvl::fuzz::check;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_part(std::string_view path, std::string_view wanted) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (path.substr(start, i - start) == wanted) return true;
      start = i + 1;
    }
  }
  return false;
}

void check_path_rules(std::string_view path) {
  if (!qvl::is_safe_manifest_path(path)) return;
  check(!path.empty(), "a safe path is not empty");
  check(!is_separator(path.front()), "a safe path is relative");
  check(path.find(':') == std::string_view::npos, "a safe path holds no ':'");
  check(!has_part(path, ".."), "a safe path has no '..' part");
  check(!has_part(path, ".") && !has_part(path, ""), "a safe path is in normal form");
  check(!path.ends_with(qvl::kTemporaryFileSuffix), "a safe path is no temporary file's name");
}

void check_bundle_id_rules(std::string_view id) {
  if (!qvl::is_safe_bundle_id(id)) return;
  check(!id.empty(), "a safe bundle id is not empty");
  check(id.find("..") == std::string_view::npos, "a safe bundle id holds no '..'");
  for (char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '-' || c == '_';
    check(plain, "a safe bundle id holds only letters, digits, '.', '-' and '_'");
  }
}

void check_manifest(std::string_view text) {
  auto files = qvl::parse_manifest(text);
  if (!files) {
    check(!files.error().empty(), "a refused manifest says why");
    return;
  }
  // A document that is not JSON never loads; a second, unrelated reader
  // is the judge of that.
  check(nlohmann::json::accept(text), "a loaded manifest is JSON");
  for (const auto& file : *files) {
    check(qvl::is_safe_manifest_path(file.path), "every loaded path is safe");
    for (const auto& chunk : file.chunks) {
      check(qvl::is_safe_bundle_id(chunk.bundle_crc), "every loaded bundle id is safe");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  check_path_rules(text);
  check_bundle_id_rules(text);
  return 0;
}
