// The platform's file pieces that assembly stands on: whole-file mappings,
// positioned reads of a file whose path is replaced, buffered positioned
// writes, and a directory beneath which no link is ever followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include "platform/mapped_file.h"
#include "support/test_files.h"

namespace qvl::platform {
namespace {

namespace fs = std::filesystem;

// Member order matters: the folder is made first, dir_ takes its path, and directory_ opens that
// path. The helpers write and read through ordinary paths, so what directory_ does is checked by a
// separate route.
class FileIoTest : public testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) { test::write_bytes(dir_ / name, bytes); }
  std::string read(const std::string& name) const { return test::read_bytes(dir_ / name); }
  test::TempFolder folder_{"qvl_file_io"};
  fs::path dir_ = folder_.path();
  Directory directory_ = Directory::open(dir_).value();
};

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Deleting a file removes only its name; the mapping keeps the contents reachable. Code that read
// the file again by path would fail here.
TEST_F(FileIoTest, MappingHoldsTheBytesEvenAfterTheFileIsDeleted) {
  write("bundle.bin", "compressed bytes");
  auto mapped = MappedFile::map(directory_, "bundle.bin");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MappedFile>>(mapped));
  auto& mapping = std::get<std::unique_ptr<MappedFile>>(mapped);
  fs::remove(dir_ / "bundle.bin");
  EXPECT_EQ(text_of(mapping->bytes()), "compressed bytes");
}

// POSIX mmap rejects a length of zero, so an empty file needs its own handling and must still
// count as a successful mapping with an empty span.
TEST_F(FileIoTest, MappingAnEmptyFileGivesNoBytesAndAMissingOneFailsAtOpen) {
  write("empty.bin", "");
  auto empty = MappedFile::map(directory_, "empty.bin");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MappedFile>>(empty));
  EXPECT_TRUE(std::get<std::unique_ptr<MappedFile>>(empty)->bytes().empty());

  auto missing = MappedFile::map(directory_, "missing.bin");
  ASSERT_TRUE(std::holds_alternative<MapFailure>(missing));
  // The failure names the step that went wrong as well as the system's text, so a missing file can
  // be told from a later problem.
  EXPECT_EQ(std::get<MapFailure>(missing).step, MapStep::Open);
  EXPECT_EQ(std::get<MapFailure>(missing).error, "No such file or directory (os error 2)");
}

TEST_F(FileIoTest, ReaderKeepsTheOldBytesWhenItsPathIsReplaced) {
  write("source.dat", "old bytes here");
  auto reader = PositionedReader::open(directory_, "source.dat");
  ASSERT_TRUE(reader.ok());
  write("new.dat", "NEW BYTES HERE");
  // The rename puts another file under the name, while the open reader stays with the file it
  // opened.
  ASSERT_TRUE(directory_.rename("new.dat", "source.dat").ok());

  std::string got(5, '\0');
  // Offset 4 skips "old ", and five bytes from there are "bytes". A reader that opened the path
  // again would return "BYTES".
  ASSERT_TRUE((*reader)->read_exact(4, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()}).ok());
  EXPECT_EQ(got, "bytes");
  EXPECT_EQ(read("source.dat"), "NEW BYTES HERE");
}

// Asks for four bytes of a three-byte file. A short read must be an error and not a partly filled
// buffer reported as success.
TEST_F(FileIoTest, ReadingPastTheEndFails) {
  write("short.dat", "abc");
  auto reader = PositionedReader::open(directory_, "short.dat");
  ASSERT_TRUE(reader.ok());
  std::string got(4, '\0');
  auto read_result = (*reader)->read_exact(0, {reinterpret_cast<std::uint8_t*>(got.data()), got.size()});
  ASSERT_FALSE(read_result.ok());
  EXPECT_EQ(read_result.error(), "unexpected end of file");
}

TEST_F(FileIoTest, WriterPlacesBufferedAndDirectWritesAtTheirPositions) {
  auto writer = PositionedWriter::create(directory_, "out.bin");
  ASSERT_TRUE(writer.ok());
  PositionedWriter& out = **writer;
  // Three full buffers and five bytes more, so the write is far too large for the buffer and does
  // not end on a multiple of its size.
  const std::string big(3 * kWriteBufferBytes + 5, 'B');
  auto bytes = [](const std::string& text) {
    // The span only borrows the text. With a literal, the temporary string lives until the end of
    // the full expression, long enough for the write call it is passed to.
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // Sets the final size first. The gap that no write covers, bytes 6 to 9, then reads as zeros.
  ASSERT_TRUE(out.set_length(20 + big.size()).ok());
  ASSERT_TRUE(out.seek(10).ok());
  ASSERT_TRUE(out.write(bytes("0123456789")).ok());
  // Seeks backwards after a small write, so the bytes written at 10 must land there and not at the
  // new position.
  ASSERT_TRUE(out.seek(0).ok());
  ASSERT_TRUE(out.write(bytes("abc")).ok());
  // Continues where "abc" ended without a seek, so it has to land at position 3.
  ASSERT_TRUE(out.write(bytes("def")).ok());
  ASSERT_TRUE(out.seek(20).ok());
  ASSERT_TRUE(out.write(bytes(big)).ok());
  ASSERT_TRUE(out.flush().ok());
  ASSERT_TRUE(out.close().ok());

  // Bytes 0 to 5 hold the two joined writes, 6 to 9 the untouched gap, 10 to 19 the digits, and
  // the large block starts at 20.
  std::string expected = "abcdef" + std::string(4, '\0') + "0123456789" + big;
  EXPECT_EQ(read("out.bin"), expected);
}

// A folder beside the directory, reachable from inside only through the
// planted links "linked" (to the folder) and "victim_link" (to its file).
class BeneathTest : public FileIoTest {
 protected:
  // Runs after the fixture's members are built, so directory_ is already open when the links are
  // planted.
  void SetUp() override {
    fs::create_directories(outside_);
    test::write_bytes(victim_, "outside bytes");
    fs::create_directory_symlink(outside_, dir_ / "linked");
    fs::create_symlink(victim_, dir_ / "victim_link");
  }
  // The outside folder lies next to the temporary folder and not in it, so it needs a removal of
  // its own.
  void TearDown() override { fs::remove_all(outside_); }
  // Checks the contents of the victim and also that it is still the sole entry, which catches a
  // file or folder newly created outside.
  void expect_outside_untouched(const std::string& after) const {
    EXPECT_EQ(test::read_bytes(victim_), "outside bytes") << after;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1) << after;
  }

  // The suffix is joined to the string rather than added as a path component, which makes a
  // sibling: "/tmp/x" gives "/tmp/x_outside".
  fs::path outside_ = dir_.string() + "_outside";
  fs::path victim_ = outside_ / "victim";
};

// Tries each operation through the linked folder or through "..", and looks at the outside folder
// after each one, so a failure names the operation that caused it.
TEST_F(BeneathTest, NothingReachesThroughALinkedFolderOrOutOfTheDirectory) {
  const std::string escape = "../" + outside_.filename().string() + "/victim";
  struct Case {
    const char* name;
    std::function<bool(const Directory&)> succeeds;
  };
  const Case cases[] = {
      {"create folders", [](const Directory& d) { return d.create_directories("linked/new").ok(); }},
      {"open the folder", [](const Directory& d) { return d.open_directory("linked").ok(); }},
      {"remove a file", [](const Directory& d) { return d.remove_file("linked/victim").ok(); }},
      {"read a file", [](const Directory& d) { return PositionedReader::open(d, "linked/victim").ok(); }},
      {"map a file",
       [](const Directory& d) { return std::holds_alternative<std::unique_ptr<MappedFile>>(MappedFile::map(d, "linked/victim")); }},
      {"read by a parent step", [&](const Directory& d) { return PositionedReader::open(d, escape).ok(); }},
      {"remove by a parent step", [&](const Directory& d) { return d.remove_file(escape).ok(); }},
      {"create folders by a parent step", [&](const Directory& d) { return d.create_directories("../x").ok(); }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.succeeds(directory_)) << c.name;
    expect_outside_untouched(c.name);
  }
  auto refused = directory_.create_directories("linked/new");
  ASSERT_FALSE(refused.ok());
  // Error 40 is ELOOP on Linux, the code for a link met where none may be followed.
  EXPECT_EQ(refused.error(), "a symbolic link lies on the path, and links are not followed here (os error 40)");
}

// Here the link is the last part of the path. Creating and asking for the size are refused;
// replacing, renaming over it and removing act on the link itself.
TEST_F(BeneathTest, ALinkUnderAFileNameIsReplacedOrRefusedNeverWrittenThrough) {
  EXPECT_FALSE(PositionedWriter::create(directory_, "victim_link").ok());
  EXPECT_FALSE(directory_.readable_file_size("victim_link").has_value());
  expect_outside_untouched("create");

  ASSERT_TRUE(directory_.replace_with_file("victim_link", "1").ok());
  EXPECT_FALSE(fs::is_symlink(dir_ / "victim_link"));
  EXPECT_EQ(read("victim_link"), "1");
  expect_outside_untouched("replace");

  // The step before left a regular file under this name, so the link has to be planted again.
  fs::remove(dir_ / "victim_link");
  fs::create_symlink(victim_, dir_ / "victim_link");
  write("new.dat", "new");
  ASSERT_TRUE(directory_.rename("new.dat", "victim_link").ok());
  EXPECT_EQ(read("victim_link"), "new");
  expect_outside_untouched("rename");

  fs::remove(dir_ / "victim_link");
  fs::create_symlink(victim_, dir_ / "victim_link");
  ASSERT_TRUE(directory_.remove_file("victim_link").ok());
  // symlink_status looks at the entry itself, so a leftover link would be noticed whatever became
  // of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "victim_link")));
  expect_outside_untouched("remove");
}

// A new file is made whatever its name holds: a leftover file or a link goes
// (the link itself, never what it points to), and the file starts empty.
TEST_F(BeneathTest, CreatingAFreshFileReplacesWhateverHoldsTheName) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing there", [] {}},
      {"a leftover file", [&] { write("fresh.tmp", "left over, longer than the new bytes"); }},
      {"a link to a file outside", [&] { fs::create_symlink(victim_, dir_ / "fresh.tmp"); }},
      {"a dangling link", [&] { fs::create_symlink(dir_ / "nowhere", dir_ / "fresh.tmp"); }},
  };
  for (const auto& c : cases) {
    c.plant();
    auto writer = PositionedWriter::create_new(directory_, "fresh.tmp");
    ASSERT_TRUE(writer.ok()) << c.name << ": " << writer.error();
    // Shorter than the leftover file of the second case, so old bytes that were not dropped would
    // show after "new".
    const std::string bytes = "new";
    ASSERT_TRUE((*writer)->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).ok());
    ASSERT_TRUE((*writer)->flush().ok());
    ASSERT_TRUE((*writer)->close().ok());
    EXPECT_FALSE(fs::is_symlink(dir_ / "fresh.tmp")) << c.name;
    EXPECT_EQ(read("fresh.tmp"), "new") << c.name;
    expect_outside_untouched(c.name);
    // Frees the name so that the next case starts from what it plants itself.
    fs::remove(dir_ / "fresh.tmp");
  }
  fs::create_directory(dir_ / "fresh.tmp");
  EXPECT_FALSE(PositionedWriter::create_new(directory_, "fresh.tmp").ok()) << "a folder is never removed";
  EXPECT_TRUE(fs::is_directory(dir_ / "fresh.tmp"));
}

// Every entry under `root` (links not followed): its path, and the bytes of
// a file, "<folder>" or "<link>".
std::map<std::string, std::string> entries_under(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The link test must come first, because is_directory follows links and would record a link to
    // a folder as "<folder>".
    std::string what = entry.is_symlink() ? "<link>" : entry.is_directory() ? "<folder>" : test::read_bytes(entry.path());
    entries.emplace(fs::relative(entry.path(), root).string(), std::move(what));
  }
  return entries;
}

// A folder where a file belongs goes only when it is empty: what it holds,
// and whatever a link there points to, stays as it is.
TEST_F(BeneathTest, OnlyAnEmptyFolderIsRemoved) {
  // is_directory and removed are separate expectations: a folder with contents is a directory and
  // yet must not be removed.
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool is_directory;
    bool removed;
  };
  const Case cases[] = {
      {"an empty folder", [&] { fs::create_directory(dir_ / "spot"); }, true, true},
      {"a folder holding a file", [&] { write("spot/mine.txt", "the player's own"); }, true, false},
      {"a folder holding an empty folder", [&] { fs::create_directories(dir_ / "spot" / "inner"); }, true, false},
      {"a link to a folder outside", [&] { fs::create_directory_symlink(outside_, dir_ / "spot"); }, false, false},
      {"a file", [&] { write("spot", "a file"); }, false, false},
  };
  for (const auto& c : cases) {
    c.plant();
    // Taken after planting, so a refused removal is compared with the state just before the
    // attempt.
    const auto before = entries_under(dir_);
    EXPECT_EQ(directory_.holds_directory("spot"), c.is_directory) << c.name;
    EXPECT_EQ(directory_.remove_empty_directory("spot").ok(), c.removed) << c.name;
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "spot"))) << c.name;
    } else {
      EXPECT_EQ(entries_under(dir_), before) << c.name;
    }
    expect_outside_untouched(c.name);
    // remove_all deletes a link itself and does not descend into its target, so clearing the link
    // case leaves the outside folder alone.
    fs::remove_all(dir_ / "spot");
  }
}

// Opening a FIFO for reading normally blocks until a writer appears. The opens run in another
// thread so that a wait becomes a test failure and not a test run that hangs.
TEST_F(FileIoTest, AFifoIsRefusedAtOnceInsteadOfWaitedOn) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  auto opened = std::async(std::launch::async, [&] {
    auto reader = PositionedReader::open(directory_, "pipe");
    auto mapped = MappedFile::map(directory_, "pipe");
    return std::pair(reader.ok() ? std::string("opened") : reader.error(),
                     std::holds_alternative<MapFailure>(mapped) ? std::get<MapFailure>(mapped).error : "mapped");
  });
  // Ten seconds is only the upper bound for a failure; when the opens are refused at once, the
  // wait ends at once.
  if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // On Linux, opening a FIFO for both reading and writing does not block and supplies the
    // missing writer. Without it the task would stay stuck, and the future from std::async would
    // block in its destructor.
    int writer = ::open((dir_ / "pipe").c_str(), O_RDWR);  // lets the waiting open go on
    // The descriptor stays open until the task has ended, so a second blocked open is released as
    // well.
    opened.wait();
    ::close(writer);
    FAIL() << "opening a FIFO waited for a writer";
  }
  auto [reader_error, map_error] = opened.get();
  // Error 22 is EINVAL. The reader and the mapping must both turn the FIFO away with the same
  // text.
  EXPECT_EQ(reader_error, "not a regular file (os error 22)");
  EXPECT_EQ(map_error, "not a regular file (os error 22)");
  EXPECT_FALSE(directory_.readable_file_size("pipe").has_value());
}

}  // namespace
}  // namespace qvl::platform
