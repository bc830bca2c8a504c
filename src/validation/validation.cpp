/*
 * Goes through the records of game.db once, judges each file on disk, then brings disk and
 * database in line with the verdict. Judging only reads and prints; deleting and counting happen
 * in a separate step, and progress is published after that step. The result tells whether the run
 * was cancelled, not whether files were bad: those show in the printed lines and in the records
 * that are gone afterwards.
 */
#include "validation/validation.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/console.h"
#include "common/text.h"
#include "validation/file_hash.h"

namespace qvl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBanner = "========================================";

// Once a record is settled it has added one to `examined` and one to exactly one of the other
// four, so those four add up to `examined` in the summary.
struct ValidationCounts {
  std::uint64_t examined = 0;
  std::uint64_t valid = 0;
  std::uint64_t invalid = 0;
  std::uint64_t missing = 0;
  std::uint64_t skipped = 0;
};

// Decides the repair: Skipped and Valid change nothing, Missing drops the records, Invalid deletes
// the file and drops the records.
enum class Verdict { Skipped, Missing, Valid, Invalid };

void publish_progress(const GameStatePublisher& publish, std::uint64_t checked, std::uint64_t total) {
  publish(Patching{Scanning{ValidatingFiles{checked, total}}});
}

// Compares one recorded file with the disk and prints its line; the caller
// repairs what the verdict asks for.
Verdict examine(const FileRecord& record, const std::string& full_path) {
  // With no hash to compare, the disk is not looked at, so even an absent file counts as Skipped
  // here.
  if (record.file_hash.empty()) {
    console::out(fmt::format("  Skipping {} (no hash in database)", record.path));
    return Verdict::Skipped;
  }
  std::error_code error;
  fs::file_status status = fs::status(full_path, error);
  // Tested before `error`, because status may set that for an absent file as well, which would
  // then be taken for Invalid. status follows links, so a link whose target is gone is Missing
  // too.
  if (status.type() == fs::file_type::not_found) {
    console::out(fmt::format("  Missing: {}", record.path));
    return Verdict::Missing;
  }
  std::uintmax_t size = 0;
  if (!error) size = fs::file_size(full_path, error);
  if (error) {
    console::out(fmt::format("  Error reading metadata for {}: {}", record.path, os_error_text(error.value())));
    return Verdict::Invalid;
  }
  // The size comes first because it spares reading the file: 900 bytes where 1000 are recorded is
  // Invalid without hashing.
  if (static_cast<std::int64_t>(size) != record.size) {
    console::out(fmt::format("  Invalid size: {} (expected {}, got {})", record.path, record.size, size));
    return Verdict::Invalid;
  }
  auto hashed = compute_file_hash(full_path);
  if (auto* failure = std::get_if<FileHashFailure>(&hashed)) {
    console::out(fmt::format("  Error computing hash for {}: {}", record.path, failure->io_error));
    return Verdict::Invalid;
  }
  const auto& hash = std::get<std::string>(hashed);
  // An exact text comparison: the computed hash is lowercase hex, so a record in capitals would
  // not match.
  if (hash != record.file_hash) {
    console::out(fmt::format("  Invalid hash: {} (expected {}, got {})", record.path, record.file_hash, hash));
    return Verdict::Invalid;
  }
  console::out(fmt::format("  Valid: {}", record.path));
  return Verdict::Valid;
}

Result<void> settle(Verdict verdict, const FileRecord& record, const std::string& game_dir,
                    GameDb& db, ValidationCounts& counts) {
  switch (verdict) {
    case Verdict::Skipped: counts.skipped += 1; return success();
    case Verdict::Valid: counts.valid += 1; return success();
    case Verdict::Missing: counts.missing += 1; return purge_file_records(db, record.path);
    case Verdict::Invalid:
      // The file goes before its records. If the database then fails, the record is still there
      // and a later run can find the file missing; the other order could leave a damaged file that
      // no record mentions.
      purge_file(game_dir, record.path);
      if (auto purged = purge_file_records(db, record.path); !purged) return purged;
      counts.invalid += 1;
      return success();
  }
  return success();
}

void print_summary(const ValidationCounts& counts, double seconds) {
  console::out(fmt::format("\n{}", kBanner));
  console::out("VALIDATION SUMMARY (xxh3)");
  console::out(fmt::format("  Total files: {}", counts.examined));
  console::out(fmt::format("  Valid: {}", counts.valid));
  console::out(fmt::format("  Invalid: {}", counts.invalid));
  console::out(fmt::format("  Missing: {}", counts.missing));
  console::out(fmt::format("  Skipped (no hash): {}", counts.skipped));
  console::out(fmt::format("  Time elapsed: {:.2f}s", seconds));
  // Guards the division. The time of the whole run is divided by the valid files alone: 12 s with
  // 4 valid files prints 3.000s.
  if (counts.valid > 0) {
    console::out(fmt::format("  Average: {:.3f}s per file", seconds / static_cast<double>(counts.valid)));
  }
  console::out(kBanner);
}

}  // namespace

Result<bool> validate_files(const std::string& game_dir, GameDb& db, const GameStatePublisher& publish,
                            const CancelFlag& cancel) {
  auto start = std::chrono::steady_clock::now();
  console::out(fmt::format("Validating files with xxh3 hash at path {}", display_path(game_dir)));
  auto records = list_file_records(db);
  if (!records) return std::move(records).take_error();
  const std::uint64_t total = records->size();
  publish_progress(publish, 0, total);

  ValidationCounts counts;
  for (const auto& record : *records) {
    // Looked at between records, so a file being hashed is finished first. A cancelled run prints
    // no summary, and records already purged stay purged.
    if (cancel->load()) {
      console::out(fmt::format("Validation cancelled after {} files", counts.examined));
      return true;
    }
    counts.examined += 1;
    std::string full_path = game_dir + "/" + record.path;
    Verdict verdict = examine(record, full_path);
    if (auto settled = settle(verdict, record, game_dir, db, counts); !settled) {
      return std::move(settled).take_error();
    }
    publish_progress(publish, counts.examined, total);
  }
  print_summary(counts, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return false;
}

}  // namespace qvl
