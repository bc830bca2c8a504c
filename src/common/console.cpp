/*
 * Writes whole lines to standard output or standard error, or into a capture. Every line passes
 * through one Sink, whose mutex orders the threads and guards both the capture chain and the
 * captured lines. While a capture is installed, lines of all threads go to the innermost one and
 * do not reach the streams.
 */
#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/text.h"

namespace qvl::console {

// Newlines at either end are kept as layout, and only the text between them goes through
// printable_text. With one newline on each side of Done, the body runs from 1 up to 5.
std::string printable_line(std::string_view line) {
  std::size_t body_begin = line.find_first_not_of('\n');
  if (body_begin == std::string_view::npos) return std::string(line);
  std::size_t body_end = line.find_last_not_of('\n') + 1;
  std::string out;
  out.reserve(line.size());
  out.append(line.substr(0, body_begin));
  out += printable_text(line.substr(body_begin, body_end - body_begin));
  out.append(line.substr(body_end));
  return out;
}

enum class Stream { out, err };

// The one lock every line is written under, and the capture that takes the
// lines. Never destroyed: a thread still printing at exit never meets it gone.
class Sink {
 public:
  static Sink& instance() {
    static Sink* sink = new Sink;
    return *sink;
  }

  void write(Stream target, bool flush_after, std::string_view line) {
    // One write for text and line end, so no other output of the process
    // lands between them.
    std::string whole = printable_line(line);
    std::lock_guard lock(mutex_);
    if (capture_) {
      (target == Stream::err ? capture_->err_lines_ : capture_->out_lines_).push_back(std::move(whole));
      return;
    }
    std::FILE* stream = target == Stream::err ? stderr : stdout;
    // stdout may be buffered; flushing it first keeps earlier output ahead of this error when both
    // go to one terminal.
    if (target == Stream::err) std::fflush(stdout);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stream);
    if (flush_after) std::fflush(stream);
  }

  void flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stdout);
  }

  void install(Capture& capture) {
    std::lock_guard lock(mutex_);
    // Captures form a chain through outer_, so ending the inner one brings the outer one back.
    capture.outer_ = capture_;
    capture_ = &capture;
  }

  void remove(Capture& capture) {
    std::lock_guard lock(mutex_);
    // Only the innermost capture is unlinked, so captures must end in the reverse order of their
    // start.
    if (capture_ == &capture) capture_ = capture.outer_;
  }

  std::vector<std::string> lines_of(const Capture& capture, Stream target) {
    // Copied under the lock, as other threads may still be adding lines.
    std::lock_guard lock(mutex_);
    return target == Stream::err ? capture.err_lines_ : capture.out_lines_;
  }

 private:
  std::mutex mutex_;
  Capture* capture_ = nullptr;
};

namespace {

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  // Captured lines are stored without their line end, so it is put back here.
  for (const auto& line : lines) text.append(line).push_back('\n');
  return text;
}

}  // namespace

// Not flushed, so the line may wait in the stdio buffer until a flush or an error line.
void out(std::string_view line) { Sink::instance().write(Stream::out, false, line); }
void out_flushed(std::string_view line) { Sink::instance().write(Stream::out, true, line); }
void err(std::string_view line) { Sink::instance().write(Stream::err, true, line); }
void flush() { Sink::instance().flush(); }

Capture::Capture() { Sink::instance().install(*this); }
Capture::~Capture() { Sink::instance().remove(*this); }

std::vector<std::string> Capture::out_lines() const { return Sink::instance().lines_of(*this, Stream::out); }
std::vector<std::string> Capture::err_lines() const { return Sink::instance().lines_of(*this, Stream::err); }
std::string Capture::out_text() const { return joined_lines(out_lines()); }
std::string Capture::err_text() const { return joined_lines(err_lines()); }

}  // namespace qvl::console
