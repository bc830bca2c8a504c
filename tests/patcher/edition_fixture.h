// A throw-away edition directory with a real game.db, for tests of planning
// and validation: files written on disk and records written through the
// database's own per-file transaction.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "app/memory_app.h"
#include "common/console.h"
#include "database/game_db.h"
#include "game_state/game_state.h"
#include "support/test_files.h"

namespace qvl::test {

namespace fs = std::filesystem;

// Arguments come in another order than the fields of ChunkSpec, so that callers can leave out the
// bundle part. A length_in_bundle of 0 means the same as length: make_chunk(0, 10, "x") takes
// bytes 0 to 9 of bundle00.
inline ChunkSpec make_chunk(std::uint64_t offset, std::uint64_t length, std::string crc,
                            std::string bundle = "bundle00", std::uint64_t bundle_offset = 0,
                            std::uint64_t length_in_bundle = 0) {
  return ChunkSpec{offset, length, std::move(crc), bundle_offset,
                   length_in_bundle == 0 ? length : length_in_bundle, std::move(bundle)};
}

// Replaces every "N.NNs" duration by "T" so printed lines compare exactly.
inline std::string without_durations(const std::string& text) {
  // The pattern needs a decimal point and a trailing s, so counts and sizes such as "3 MB" stay in
  // the text and are still compared.
  return std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+s"), "T");
}

class EditionFixture : public testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<MemoryApp>(dir_ / "qvl_launcher", dir_ / "appdata");
    console::Capture capture;
    auto opened = open_game_db(dir_ / "game.db");
    // A fatal failure here makes googletest skip the test body, so tests can dereference db_
    // without checking it.
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    db_.reset();
    app_.reset();
  }

  std::string game_dir() const { return dir_.string(); }

  void write_file(const std::string& relative, const std::string& content) {
    write_bytes(dir_ / relative, content);
  }
  std::string read_file(const std::string& relative) const { return read_bytes(dir_ / relative); }
  bool exists(const std::string& relative) const { return fs::exists(dir_ / relative); }

  // Puts no file on disk, and size is passed on as given rather than summed from the chunks, so a
  // test can make disk and records disagree.
  void record(const FileSpec& file, std::uint64_t size) {
    auto recorded = record_assembled_file(*db_, file, size);
    ASSERT_TRUE(recorded.ok()) << recorded.error();
  }
  std::int64_t path_id(const std::string& path) {
    auto id = lookup_path_id(*db_, path);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : -1;
  }

  std::vector<Json> game_states() const {
    std::vector<Json> states;
    for (const auto& event : app_->events_named(kGameStateChanged)) states.push_back(event.payload);
    return states;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ takes its path
  // from here.
  TempFolder folder_{"qvl_edition"};
  fs::path dir_ = folder_.path();
  std::unique_ptr<MemoryApp> app_;
  std::optional<GameDb> db_;
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qvl::test
