/*
 * Settles the worker number in two steps: the arguments are scanned for an override, then the
 * override or the default cap is limited by the core count. Parsing and choosing work only on the
 * values passed in; the last function supplies the real ones.
 */
#include "patcher/worker_count.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/console.h"
#include "platform/process_info.h"

namespace qvl {

namespace {

constexpr std::string_view kOption = "--patch-workers";
constexpr std::string_view kOptionWithValue = "--patch-workers=";
constexpr std::uint64_t kDefaultWorkerCap = 6;
constexpr unsigned kCoresWhenUnknown = 4;

// A decimal integer above 0, one leading "+" allowed, that fits 64 bits.
std::optional<std::uint64_t> usable_worker_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit 5 still fits (the 64-bit maximum), while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> patch_workers_override(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    std::optional<std::uint64_t> value;
    if (argument == kOption && i + 1 < arguments.size()) {
      value = usable_worker_value(arguments[i + 1]);
    } else if (argument.size() > kOptionWithValue.size() && argument.starts_with(kOptionWithValue)) {
      value = usable_worker_value(argument.substr(kOptionWithValue.size()));
    }
    // An unusable value does not end the scan: "--patch-workers 0 --patch-workers=3" gives 3.
    if (value) return value;
  }
  return std::nullopt;
}

std::size_t choose_patch_worker_count(std::optional<unsigned> reported_cores,
                                      const std::vector<std::string>& arguments) {
  std::uint64_t cores = reported_cores.value_or(kCoresWhenUnknown);
  std::uint64_t workers = 0;
  if (auto requested = patch_workers_override(arguments)) {
    // The outer max comes last so that a reported count of 0 still gives one worker. A request for
    // 16 on 8 cores gives 8.
    workers = std::max<std::uint64_t>(1, std::min(cores, *requested));
    console::out(fmt::format("Using override from --patch-workers={} => {} workers (CPU cores: {})", *requested,
                             workers, cores));
  } else {
    workers = std::max<std::uint64_t>(1, std::min(cores, kDefaultWorkerCap));
  }
  console::out(fmt::format("Using {} workers per stage (CPU cores: {})", workers, cores));
  // The cast loses nothing, as the number is at most the core count, an unsigned, or 1.
  return static_cast<std::size_t>(workers);
}

std::size_t patch_worker_count() {
  return choose_patch_worker_count(platform::available_cpu_count(), platform::process_arguments());
}

}  // namespace qvl
