// qvl_pack: makes edition content for the patcher's tests and benchmarks.
//   qvl_pack generate <dir> [--preset NAME] [--seed N] [--large C:MIN-MAX] [--medium C:MIN-MAX]
//                           [--small C:MIN-MAX] [--empty N] [--compressible F] [--folders N]
//   qvl_pack mutate <v1> <v2> [--seed N] [--changed F] [--added N] [--removed N]
//                           [--added-size MIN-MAX] [--chunk-size SIZE]
//   qvl_pack pack <dir> <out> [--chunk-size SIZE] [--bundle-size SIZE] [--level N]
//                           [--no-dedupe] [--frames N] [--no-file-hash]
//                           [--fault NAME]... [--fault-file N]
// Sizes take a K, M or G suffix (powers of 1024). Exit code 0 on success, 1 on
// a failure, 2 on a usage error.
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/packer/packer.h"
#include "support/packer/tree.h"

namespace {

using namespace qvl::packer;

// Turns a command line into one call of the packer library and prints a one-line summary of its
// report. main picks the command, and each run_ function fills an options struct by giving
// parse_options a table of small handlers, one per option name. Bad arguments are thrown as
// UsageError from any depth and caught only in main, which adds the usage text. Failures of the
// library itself come back as Result values and are printed by the command that made the call.
constexpr const char* kUsage =
    "usage: qvl_pack generate <dir> [--preset NAME] [--seed N] [--large C:MIN-MAX] [--medium C:MIN-MAX]\n"
    "                         [--small C:MIN-MAX] [--empty N] [--compressible F] [--folders N]\n"
    "       qvl_pack mutate <v1> <v2> [--seed N] [--changed F] [--added N] [--removed N]\n"
    "                         [--added-size MIN-MAX] [--chunk-size SIZE]\n"
    "       qvl_pack pack <dir> <out> [--chunk-size SIZE] [--bundle-size SIZE] [--level N]\n"
    "                         [--no-dedupe] [--frames N] [--no-file-hash]\n"
    "                         [--fault length|frame|truncate|missing|hash|uppercase]... [--fault-file N]\n"
    "sizes take a K, M or G suffix\n";

// Not derived from std::exception. The parse helpers throw it outside their own try blocks or from
// a handler, so their catch-all clauses don't swallow it.
struct UsageError {
  std::string text;
};

std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  // stoull would skip leading spaces and accept a sign, turning "-1" into a huge number, so the
  // text must start with a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') throw UsageError{"not a size: " + text};
  try {
    // `used` receives the number of characters read, which leaves the suffix. For "64K" it is 2,
    // the suffix is "K" and the result is 64 << 10 = 65536. A number too large for stoull throws
    // and ends up as a usage error.
    value = std::stoull(text, &used);
  } catch (...) {
    throw UsageError{"not a size: " + text};
  }
  const std::string suffix = text.substr(used);
  if (suffix.empty()) return value;
  if (suffix == "K" || suffix == "k") return value << 10;
  if (suffix == "M" || suffix == "m") return value << 20;
  if (suffix == "G" || suffix == "g") return value << 30;
  // Reached by any longer or unknown suffix, such as "4KB" or "1.5M".
  throw UsageError{"not a size: " + text};
}

double parse_fraction(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    // The whole text must be used up, so "0.5x" is refused. NaN fails both comparisons and is
    // refused too.
    if (used == text.size() && value >= 0 && value <= 1) return value;
  } catch (...) {
  }
  throw UsageError{"not a fraction between 0 and 1: " + text};
}

// "MIN-MAX" or a single size for both ends.
std::pair<std::uint64_t, std::uint64_t> parse_range(const std::string& text) {
  // Splits at the first dash: "4K-64K" gives 4096 and 65536. A missing end, as in "4K-", reaches
  // parse_size as an empty string and is refused there. The order of the two ends is not checked
  // here; tree.cpp raises the upper one to the lower when it is smaller.
  const auto dash = text.find('-');
  if (dash == std::string::npos) return {parse_size(text), parse_size(text)};
  return {parse_size(text.substr(0, dash)), parse_size(text.substr(dash + 1))};
}

// "COUNT:MIN-MAX"
FileClass parse_class(const std::string& text) {
  // "300:4K-64K" becomes a count of 300 with sizes 4096 to 65536. The count goes through
  // parse_size as well, so "1K" means 1024 files.
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw UsageError{"expected COUNT:MIN-MAX, got " + text};
  const auto [low, high] = parse_range(text.substr(colon + 1));
  return FileClass{static_cast<std::uint32_t>(parse_size(text.substr(0, colon))), low, high};
}

// Walks "--name value" and "--flag" arguments after the positional ones.
void parse_options(const std::vector<std::string>& args, std::size_t first,
                   const std::map<std::string, std::function<void(const std::string&)>>& with_value,
                   const std::map<std::string, std::function<void()>>& flags) {
  // Handlers run in the order given, so a repeated option overwrites the earlier value unless its
  // handler adds up, as the one for --fault does.
  for (std::size_t i = first; i < args.size(); ++i) {
    if (auto flag = flags.find(args[i]); flag != flags.end()) {
      flag->second();
      continue;
    }
    auto option = with_value.find(args[i]);
    if (option == with_value.end()) throw UsageError{"unknown option " + args[i]};
    // Checked before the increment below, so an option at the very end is reported by name instead
    // of reading past the list.
    if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
    // The increment steps over the value, which is taken as it stands, even when it begins with
    // "--".
    option->second(args[++i]);
  }
}

// args[0] is the command, so `count` positional arguments need count + 1 entries. An option
// standing where a folder should be means that the folder was left out.
void require_positional(const std::vector<std::string>& args, std::size_t count) {
  if (args.size() < count + 1) throw UsageError{"missing arguments"};
  for (std::size_t i = 1; i <= count; ++i)
    if (args[i].rfind("--", 0) == 0) throw UsageError{"missing arguments"};
}

int run_generate(const std::vector<std::string>& args) {
  require_positional(args, 1);
  TreeOptions options;
  // A preset sets the starting sizes wherever it stands; the other options
  // given change them after it.
  for (std::size_t i = 2; i + 1 < args.size(); ++i) {
    // Stops one short of the end, so a trailing --preset without a value is left for parse_options
    // to report. If several presets are given, the last one wins.
    if (args[i] != "--preset") continue;
    auto preset = tree_preset(args[i + 1]);
    if (!preset) throw UsageError{fmt::format("unknown preset {} (known: {})", args[i + 1], kTreePresetNames)};
    // Replaces all the options at once, which is why it happens before any other option is
    // applied. For "--seed 7 --preset smoke" the seed 7 survives.
    options = *preset;
  }
  // --preset has an empty handler here only so that it is known and its value is stepped over.
  parse_options(args, 2,
                {{"--preset", [](const std::string&) {}},
                 {"--folders", [&](const std::string& v) { options.folders = static_cast<std::uint32_t>(parse_size(v)); }},
                 {"--seed", [&](const std::string& v) { options.seed = parse_size(v); }},
                 {"--large", [&](const std::string& v) { options.large = parse_class(v); }},
                 {"--medium", [&](const std::string& v) { options.medium = parse_class(v); }},
                 {"--small", [&](const std::string& v) { options.small = parse_class(v); }},
                 {"--empty", [&](const std::string& v) { options.empty_files = static_cast<std::uint32_t>(parse_size(v)); }},
                 {"--compressible", [&](const std::string& v) { options.compressible_fraction = parse_fraction(v); }}},
                {});
  auto report = generate_tree(args[1], options);
  // The comma operator prints first and then returns 1, the exit code for a failure.
  if (!report) return fmt::print(stderr, "{}\n", report.error()), 1;
  fmt::print("Generated {} files, {} bytes in {}\n", report->paths.size(), report->bytes, args[1]);
  return 0;
}

int run_mutate(const std::vector<std::string>& args) {
  require_positional(args, 2);
  MutateOptions options;
  // Options start at index 3, after the command and the two folders.
  parse_options(args, 3,
                {{"--seed", [&](const std::string& v) { options.seed = parse_size(v); }},
                 {"--changed", [&](const std::string& v) { options.changed_chunk_fraction = parse_fraction(v); }},
                 {"--added", [&](const std::string& v) { options.added_files = static_cast<std::uint32_t>(parse_size(v)); }},
                 {"--removed", [&](const std::string& v) { options.removed_files = static_cast<std::uint32_t>(parse_size(v)); }},
                 {"--added-size", [&](const std::string& v) {
                    std::tie(options.added_min_size, options.added_max_size) = parse_range(v);
                  }},
                 {"--chunk-size", [&](const std::string& v) { options.chunk_size = parse_size(v); }}},
                {});
  auto report = mutate_tree(args[1], args[2], options);
  if (!report) return fmt::print(stderr, "{}\n", report.error()), 1;
  fmt::print("Changed {} of {} chunks, added {} files, removed {} files\n", report->changed_chunks.size(),
             report->chunks_total, report->added.size(), report->removed.size());
  return 0;
}

// Maps each name to a member pointer, so a new fault needs one more entry here besides its field,
// its place in PackFaults::any() and its name in the usage text.
void add_fault(PackFaults& faults, const std::string& name) {
  const std::map<std::string, bool PackFaults::*> by_name = {
      {"length", &PackFaults::length_off_by_one},   {"frame", &PackFaults::corrupt_frame},
      {"truncate", &PackFaults::truncate_bundle},   {"missing", &PackFaults::missing_bundle},
      {"hash", &PackFaults::wrong_file_hash},       {"uppercase", &PackFaults::uppercase_file_hash}};
  auto found = by_name.find(name);
  if (found == by_name.end()) throw UsageError{"unknown fault " + name};
  // Sets one flag and leaves the rest alone, so repeated --fault options combine.
  faults.*(found->second) = true;
}

int run_pack(const std::vector<std::string>& args) {
  require_positional(args, 2);
  PackOptions options;
  // Zero sizes or frames pass the parser and are refused by pack_directory, so they exit with 1
  // and not 2. The level goes through parse_size, so negative levels are a usage error.
  parse_options(args, 3,
                {{"--chunk-size", [&](const std::string& v) { options.chunk_size = parse_size(v); }},
                 {"--bundle-size", [&](const std::string& v) { options.bundle_size = parse_size(v); }},
                 {"--level", [&](const std::string& v) { options.level = static_cast<int>(parse_size(v)); }},
                 {"--frames", [&](const std::string& v) { options.frames_per_chunk = static_cast<std::uint32_t>(parse_size(v)); }},
                 {"--fault", [&](const std::string& v) { add_fault(options.faults, v); }},
                 {"--fault-file", [&](const std::string& v) { options.faults.target_file = parse_size(v); }}},
                {{"--no-dedupe", [&] { options.dedupe = false; }},
                 {"--no-file-hash", [&] { options.with_file_hash = false; }}});
  auto report = pack_directory(args[1], args[2], options);
  if (!report) return fmt::print(stderr, "{}\n", report.error()), 1;
  fmt::print("Packed {} files ({} bytes) into {} chunks ({} stored) in {} bundles ({} bytes)\n", report->files,
             report->raw_bytes, report->chunks, report->stored_chunks, report->bundles, report->bundle_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name, so args[0] is the command and the positional arguments begin at 1.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"generate", run_generate}, {"mutate", run_mutate}, {"pack", run_pack}};
  try {
    // An empty command line is sent to end() without looking at args[0], so both a missing and an
    // unknown command are handled by the one test below.
    auto command = args.empty() ? commands.end() : commands.find(args[0]);
    if (command == commands.end()) throw UsageError{args.empty() ? "missing command" : "unknown command " + args[0]};
    // Must stay inside the try block, because the commands throw UsageError while parsing their
    // options.
    return command->second(args);
  } catch (const UsageError& error) {
    fmt::print(stderr, "qvl_pack: {}\n{}", error.text, kUsage);
    return 2;
  }
}
