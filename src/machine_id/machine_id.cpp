#include "machine_id/machine_id.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <charconv>

namespace qvl {

namespace {

constexpr std::string_view kWindows10 = "Windows 10 ";
constexpr std::string_view kWindows11 = "Windows 11 ";
constexpr unsigned long long kFirstWindows11Build = 22000;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                  ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    unsigned char lower = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char upper = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? lower : 0x80) || next > (k == 1 ? upper : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool reads_as_windows_11_build(std::string_view build_number) {
  if (!build_number.empty() && build_number.front() == '+') build_number.remove_prefix(1);
  if (build_number.empty()) return false;
  for (char c : build_number) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long long build = 0;
  auto [end, error] = std::from_chars(build_number.data(), build_number.data() + build_number.size(), build);
  // Too many digits for 64 bits is still "at least 22000".
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc{} && build >= kFirstWindows11Build;
}

}  // namespace

std::string adjust_for_windows_11(std::string_view product_name, std::string_view build_number) {
  std::string adjusted(product_name);
  if (!reads_as_windows_11_build(build_number)) return adjusted;
  for (std::size_t at = adjusted.find(kWindows10); at != std::string::npos;
       at = adjusted.find(kWindows10, at + kWindows11.size())) {
    adjusted.replace(at, kWindows10.size(), kWindows11);
  }
  return adjusted;
}

std::string machine_identity_text(const platform::MachineFacts& facts) {
  std::string count = facts.logical_processors ? std::to_string(*facts.logical_processors) : std::string();
  std::string brand;
  if (facts.logical_processors.value_or(0) >= 1 && facts.processor_brand && is_valid_utf8(*facts.processor_brand)) {
    brand = *facts.processor_brand;
  }
  std::string host = is_valid_utf8(facts.host_name) ? facts.host_name : std::string();
  return fmt::format("{}:{}:{}:{}:{}", count, brand, adjust_for_windows_11(facts.os_long_version, facts.kernel_version),
                     facts.kernel_version, host);
}

std::string digest_hex(std::uint64_t high64, std::uint64_t low64) { return fmt::format("{:016x}{:016x}", high64, low64); }

std::string xxh3_128_hex(std::string_view bytes) {
  XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  return digest_hex(digest.high64, digest.low64);
}

std::string get_machine_id() { return xxh3_128_hex(machine_identity_text(platform::read_machine_facts())); }

}  // namespace qvl
