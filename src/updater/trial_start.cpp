#include "updater/trial_start.h"

#include <fmt/format.h>

#include <string>

#include "common/text.h"
#include "platform/process.h"
#include "updater/version_switch.h"

namespace qvl {

namespace {

// What a launcher prints for its version is a line; more is read and dropped.
constexpr std::size_t kMaxCapturedBytes = 4096;
// What a refusal quotes of the build's output.
constexpr std::size_t kMaxQuotedBytes = 300;

// `text` as a refusal shows it: cut short, quoted, its control characters
// and broken UTF-8 escaped, so that it stays on one line.
std::string quoted_output(std::string_view text) {
  bool cut = text.size() > kMaxQuotedBytes;
  std::string shown = quote_text(display_path(text.substr(0, kMaxQuotedBytes)));
  return cut ? shown + "..." : shown;
}

// The first line of what the build wrote to standard error, without the
// build's own path in front (the loader's lines begin with it), which names
// only a temporary file.
std::string first_error_line(std::string_view text, const std::filesystem::path& build) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string own_name = build.string() + ": ";
  if (line.starts_with(own_name)) line.remove_prefix(own_name.size());
  return std::string(line);
}

std::string duration_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// Why a run that did not print the version ended as it did.
std::string failed_start(const platform::FinishedRun& run, const std::filesystem::path& build,
                         std::chrono::milliseconds limit) {
  using End = platform::FinishedRun::End;
  const std::string started = fmt::format("{}started with {}, it ", kDoesNotStartHere, kVersionSwitch);
  switch (run.end) {
    case End::NotStarted:
      return fmt::format("{}the system would not start it: {}", kDoesNotStartHere, os_error_text(run.code));
    case End::Signalled:
      return fmt::format("{}crashed with signal {} ({})", started, run.code, platform::signal_description(run.code));
    case End::TimedOut:
      return fmt::format("{}did not end within {}", started, duration_text(limit));
    case End::Exited: break;
  }
  std::string said = first_error_line(run.err, build);
  if (said.empty()) return fmt::format("{}exited with status {}", started, run.code);
  return fmt::format("{}exited with status {}: {}", started, run.code, quoted_output(said));
}

}  // namespace

Result<void> check_trial_start(const std::filesystem::path& build, std::string_view version,
                               std::chrono::milliseconds time_limit) {
  auto run = platform::run_to_end(build, {std::string(kVersionSwitch)}, build.parent_path(), time_limit,
                                  kMaxCapturedBytes);
  if (!run) return fail(fmt::format("{}it could not be tried: {}", kDoesNotStartHere, run.error()));
  if (run->end != platform::FinishedRun::End::Exited || run->code != 0) {
    return fail(failed_start(*run, build, time_limit));
  }
  const std::string expected = std::string(version) + "\n";
  if (run->out != expected) {
    return fail(fmt::format("{}started with {}, it printed {}, where a build of version {} prints {}",
                            kNotTheVersionItNames, kVersionSwitch, quoted_output(run->out), version,
                            quoted_output(expected)));
  }
  return success();
}

}  // namespace qvl
