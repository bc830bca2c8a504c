/*
 * Gathers the machine's facts, joins them into one text and hashes that text into the identifier.
 * Any change to the field order, the separators or the fallbacks for missing facts gives existing
 * computers a new identifier.
 */
#include "machine_id/machine_id.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <charconv>

#include "common/utf8.h"

namespace qvl {

namespace {

// The trailing space is part of the match, so "Windows 10 Pro" is renamed but a name ending in
// "Windows 10" is not.
constexpr std::string_view kWindows10 = "Windows 10 ";
constexpr std::string_view kWindows11 = "Windows 11 ";
constexpr unsigned long long kFirstWindows11Build = 22000;

bool reads_as_windows_11_build(std::string_view build_number) {
  // std::from_chars accepts no leading plus sign.
  if (!build_number.empty() && build_number.front() == '+') build_number.remove_prefix(1);
  if (build_number.empty()) return false;
  for (char c : build_number) {
    // std::from_chars would stop at the first other character and still succeed, so "22000.1" has
    // to be refused here.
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
  // A count that is missing or 0 also blanks the brand; the field stays empty but keeps its
  // separator.
  if (facts.logical_processors.value_or(0) >= 1 && facts.processor_brand && utf8::is_valid(*facts.processor_brand)) {
    brand = *facts.processor_brand;
  }
  std::string host = utf8::is_valid(facts.host_name) ? facts.host_name : std::string();
  return fmt::format("{}:{}:{}:{}:{}", count, brand, adjust_for_windows_11(facts.os_long_version, facts.kernel_version),
                     facts.kernel_version, host);
}

// The padding keeps digests distinct: without it, high 1 with low 0x23 and high 0x12 with low 3
// would both read 123.
std::string digest_hex(std::uint64_t high64, std::uint64_t low64) { return fmt::format("{:016x}{:016x}", high64, low64); }

std::string xxh3_128_hex(std::string_view bytes) {
  XXH128_hash_t digest = XXH3_128bits(bytes.data(), bytes.size());
  return digest_hex(digest.high64, digest.low64);
}

std::string get_machine_id() { return xxh3_128_hex(machine_identity_text(platform::read_machine_facts())); }

}  // namespace qvl
