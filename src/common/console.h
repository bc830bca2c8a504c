// The launcher's console: every line it prints on standard output or standard
// error goes through here. Each call writes one whole line (its text and a
// line end) under one lock, so lines from concurrent threads never mix. A
// line may hold line ends of its own (a blank line before a banner): it is
// still written whole. Any thread may call; the lock is held only for the
// write.
//
// Lines quote what servers, manifests and file names hold, so every line is
// made printable on its way out (printable_line): a feed or a file name can
// never repaint or forge the terminal of whoever runs the launcher.
//
// A Capture, while it lives, takes the lines instead of the streams, so a
// test can read what the code under it printed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::console {

// `line` as the console writes it: line ends at its start and its end (the
// layout of blank lines) stay; any other line end, every other control
// character (C0, DEL, C1) is written as an escape (\n, \r, \t, \u{1b}),
// and a byte that is not part of valid UTF-8 as U+FFFD. Text without such
// characters comes back unchanged.
std::string printable_line(std::string_view line);

// A line on standard output, left in the stream's buffer like any other
// output: for the many progress lines of a long run.
void out(std::string_view line);

// A line on standard output that has left the buffer when this returns: for
// lines a watcher of the log must see at once.
void out_flushed(std::string_view line);

// A line on standard error. Standard output is flushed first, so in a log of
// both streams the error follows the lines printed before it.
void err(std::string_view line);

// Pushes out what standard output holds, for a caller that ends a step
// without a line of its own.
void flush();

// Records the lines written while it lives, per stream, and keeps them from
// the streams. Captures nest: the innermost one records. Create and destroy
// on one thread; the lines may come from any thread.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // What the stream would have received: every line followed by a line end.
  std::string out_text() const;
  std::string err_text() const;

 private:
  friend class Sink;

  // Guarded by the sink's lock, which every writer holds.
  std::vector<std::string> out_lines_;
  std::vector<std::string> err_lines_;
  Capture* outer_ = nullptr;
};

}  // namespace qvl::console
