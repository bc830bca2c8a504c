#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "support/test_files.h"

namespace qvl::console {
namespace {

// What a child process wrote to its standard output and standard error. The
// child ends with _exit, which flushes nothing: a line still in a buffer
// then is lost, as it would be in a launcher that ends the same way.
struct ChildStreams {
  std::string out;
  std::string err;
};

// Runs `write` in a child whose streams go to files (both to one file when
// `merged`, which shows the order a log of both streams would hold).
ChildStreams run_in_child(bool merged, const std::function<void()>& write) {
  test::TempFolder folder("qvl_console");
  const std::string out_path = folder / "out", err_path = merged ? out_path : (folder / "err").string();
  std::fflush(nullptr);  // nothing of the parent's may reach the child's files
  pid_t child = ::fork();
  if (child == 0) {
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = merged ? out_fd : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(2);
    write();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return {test::read_bytes(out_path), merged ? "" : test::read_bytes(err_path)};
}

TEST(Console, WritesEachLineWholeToItsStream) {
  ChildStreams streams = run_in_child(false, [] {
    out_flushed("Opening manifest at http://127.0.0.1/manifest.json");
    err("Download phase failed: timed out");
    out("\n========================================");
    out("🔧 Local server mode enabled");
    flush();
  });
  EXPECT_EQ(streams.out,
            "Opening manifest at http://127.0.0.1/manifest.json\n"
            "\n========================================\n"
            "🔧 Local server mode enabled\n");
  EXPECT_EQ(streams.err, "Download phase failed: timed out\n");
}

// A line on standard error pushes out the standard output lines before it,
// so a log of both streams keeps the order they were printed in; a flushed
// line has left the buffer when the call returns.
TEST(Console, KeepsTheOrderOfBothStreamsInOneLog) {
  ChildStreams streams = run_in_child(true, [] {
    out("Analyzed 3 files in 0.01s");
    err("Assembly phase failed: disk full");
    out_flushed("Patching cancelled.");
  });
  EXPECT_EQ(streams.out, "Analyzed 3 files in 0.01s\nAssembly phase failed: disk full\nPatching cancelled.\n");
}

TEST(Console, CaptureTakesTheLinesPerStreamInsteadOfTheStreams) {
  ChildStreams streams = run_in_child(false, [] {
    Capture capture;
    out("progress");
    out_flushed("\nbanner");
    err("failure");
    if (capture.out_lines() != std::vector<std::string>{"progress", "\nbanner"}) ::_exit(3);
    if (capture.err_lines() != std::vector<std::string>{"failure"}) ::_exit(4);
    if (capture.out_text() != "progress\n\nbanner\n" || capture.err_text() != "failure\n") ::_exit(5);
    flush();
  });
  EXPECT_EQ(streams.out, "");
  EXPECT_EQ(streams.err, "");
}

// Text from a server, a manifest or a file name reaches the terminal with its
// control characters escaped: it can neither send the terminal a sequence nor
// start a line of its own. The blank lines of the launcher's own layout stay.
TEST(Console, ControlCharactersOfALineAreWrittenAsEscapes) {
  struct Case {
    std::string line;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"Failed to download update: `http://10.0.0.1/\x1b[2J\x1b[31mFAKE PROMPT $ \x1b[0m` is not a valid URL",
       "Failed to download update: `http://10.0.0.1/\\u{1b}[2J\\u{1b}[31mFAKE PROMPT $ \\u{1b}[0m` is not a valid URL"},
      {"  [Worker 0] Assembled a.pak\nFAKE LINE (1/2 files)", "  [Worker 0] Assembled a.pak\\nFAKE LINE (1/2 files)"},
      {"over\rwrite\tthen\x07" "bell\x7f", "over\\rwrite\\tthen\\u{7}bell\\u{7f}"},
      {"C1 \xc2\x9b" "31m and \xc2\x85", "C1 \\u{9b}31m and \\u{85}"},
      {"stray \xff byte, cut \xe2\x82", "stray \xef\xbf\xbd byte, cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"\n=== Phase 2: Bundle Download ===", "\n=== Phase 2: Bundle Download ==="},
      {"Loaded chunk index: 3 existing chunks\n", "Loaded chunk index: 3 existing chunks\n"},
      {"\n", "\n"},
      {"🔧 Local server mode — Größe ✓ \xc2\xa0nbsp", "🔧 Local server mode — Größe ✓ \xc2\xa0nbsp"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_line(c.line), c.written) << c.line;

  ChildStreams streams = run_in_child(false, [] {
    out("Opening manifest at http://h/\x1b]0;title\x07m.json");
    err("Download phase failed: \x1b[2Jgone");
    flush();
  });
  EXPECT_EQ(streams.out, "Opening manifest at http://h/\\u{1b}]0;title\\u{7}m.json\n");
  EXPECT_EQ(streams.err, "Download phase failed: \\u{1b}[2Jgone\n");
  Capture capture;
  err("a\x1b[0mb");
  EXPECT_EQ(capture.err_lines(), std::vector<std::string>{"a\\u{1b}[0mb"});
}

TEST(Console, InnerCaptureRecordsUntilItEnds) {
  Capture outer;
  out("before");
  {
    Capture inner;
    out("inside");
    EXPECT_EQ(inner.out_text(), "inside\n");
  }
  err("after");
  EXPECT_EQ(outer.out_lines(), std::vector<std::string>{"before"});
  EXPECT_EQ(outer.err_lines(), std::vector<std::string>{"after"});
}

// Long lines from several threads at once: every line reaches the stream
// whole, none is cut by another thread's bytes.
TEST(Console, ConcurrentWritersNeverMixWithinALine) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 5000;
  auto write_from_threads = [] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        // Every 100th line longer than a stdio buffer, so it takes several
        // writes to the file.
        for (int i = 0; i < kLinesPerThread; ++i) {
          const std::string line(i % 100 == 0 ? 10000 : 80, static_cast<char>('a' + t));
          (i % 10 == 0 ? err : out)(line);
        }
      });
    }
    for (auto& writer : writers) writer.join();
    flush();
  };
  ChildStreams streams = run_in_child(true, write_from_threads);
  std::istringstream lines(streams.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.size() == 80 || line.size() == 10000) << "line " << count << ": " << line.size();
    ASSERT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "line " << count;
  }
  EXPECT_EQ(count, kThreads * kLinesPerThread);
}

TEST(Console, CaptureKeepsEachThreadsLinesInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 500;
  Capture capture;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLinesPerThread; ++i) out(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  std::vector<int> next_of_thread(kThreads, 0);
  std::vector<std::string> lines = capture.out_lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
  for (const std::string& line : lines) {
    int thread = line[0] - '0';
    EXPECT_EQ(line.substr(2), std::to_string(next_of_thread[thread]++));
  }
}

}  // namespace
}  // namespace qvl::console
