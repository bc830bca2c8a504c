/*
 * Reads files through a read-only mapping or positioned reads, and writes them through a buffer,
 * with names resolved beneath an open Directory. Both ways of reading share one opener that
 * accepts regular files only. The writer keeps pending bytes in buffer_, and position_ is the file
 * offset where the first of them belongs. Neither sync_data nor close writes out that buffer, so a
 * caller finishing a file has to call flush first, then sync_data if the data must reach the disk,
 * then close.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/text.h"
#include "platform/linux/beneath.h"
#include "platform/linux/file_descriptor.h"

namespace qvl::platform {

namespace {

Error last_os_error() { return fail(os_error_text(errno)); }

int open_retrying(const Directory& dir, std::string_view relative, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open_beneath(dir.native_handle(), relative, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a file to read; without blocking, so that a FIFO or a device in its
// place is refused instead of waiting for a writer. errno is set on failure.
int open_regular_for_reading(const Directory& dir, std::string_view relative) {
  int fd = open_retrying(dir, relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    // Set only after the close, which may itself change errno.
    errno = error;
    return -1;
  }
  return fd;
}

std::string open_error_text(int error_number) {
  // open_regular_for_reading sets EINVAL for what is neither a regular file nor a directory, so
  // the system's own text would mislead.
  if (error_number == EINVAL) return fmt::format("not a regular file (os error {})", error_number);
  return beneath_error_text(error_number);
}

}  // namespace

MappedFile::~MappedFile() {
  // An empty file has no mapping to undo.
  if (size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::variant<std::unique_ptr<MappedFile>, MapFailure> MappedFile::map(const Directory& dir, std::string_view name) {
  FileDescriptor fd(open_regular_for_reading(dir, name));
  if (fd.get() < 0) return MapFailure{MapStep::Open, open_error_text(errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return MapFailure{MapStep::Map, os_error_text(errno)};
  auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file becomes a null pointer with size 0.
  if (size == 0) return std::unique_ptr<MappedFile>(new MappedFile(nullptr, 0));
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return MapFailure{MapStep::Map, os_error_text(errno)};
  // The mapping outlives the descriptor, which closes on return. The file must keep its length
  // while mapped: touching a page wholly past its end raises SIGBUS.
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(data), size));
}

Result<std::unique_ptr<PositionedReader>> PositionedReader::open(const Directory& dir, std::string_view relative) {
  int fd = open_regular_for_reading(dir, relative);
  if (fd < 0) return fail(open_error_text(errno));
  return std::unique_ptr<PositionedReader>(new PositionedReader(fd));
}

// Fills the whole span or fails, going on after short reads; an empty span succeeds without a
// read. For 4 bytes at offset 8 of a 10-byte file, the first pread gives 2 and the next 0, which
// is the error. pread leaves the descriptor's own offset alone, so calls do not disturb each
// other.
Result<void> PositionedReader::read_exact(std::int64_t offset, std::span<std::uint8_t> into) const {
  if (offset < 0) return fail(os_error_text(EINVAL));
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t got = ::pread(fd_.get(), into.data() + done, into.size() - done,
                          static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_os_error();
    if (got == 0) return fail("unexpected end of file");
    done += static_cast<std::size_t>(got);
  }
  return success();
}

Result<std::unique_ptr<PositionedWriter>> PositionedWriter::create(const Directory& dir, std::string_view name) {
  // The name must be a single entry of the directory, not a path through it.
  if (name.find('/') != std::string_view::npos) return fail(os_error_text(EINVAL));
  int fd = open_retrying(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail(beneath_error_text(errno));
  auto writer = std::unique_ptr<PositionedWriter>(new PositionedWriter(fd));
  writer->buffer_.reserve(kWriteBufferBytes);
  return writer;
}

// Unlike create, which truncates an existing file in place, this removes the old entry and makes a
// new file, so whoever has the old one open or mapped keeps its contents. The second attempt is
// the last: if the name is taken again by then, the call fails.
Result<std::unique_ptr<PositionedWriter>> PositionedWriter::create_new(const Directory& dir,
                                                                      std::string_view name) {
  if (name.find('/') != std::string_view::npos) return fail(os_error_text(EINVAL));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  int fd = open_retrying(dir, name, kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    // O_EXCL never follows a link, so a link there ends up here too.
    if (auto removed = dir.remove_file(name); !removed) return fail(removed.error());
    fd = open_retrying(dir, name, kFlags, 0644);
  }
  if (fd < 0) return fail(beneath_error_text(errno));
  auto writer = std::unique_ptr<PositionedWriter>(new PositionedWriter(fd));
  writer->buffer_.reserve(kWriteBufferBytes);
  return writer;
}

Result<void> PositionedWriter::set_length(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_.get(), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error();
  return success();
}

// Writes past the buffer without moving position_. Buffered bytes for the same range are written
// later and replace these.
Result<void> PositionedWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_os_error();
    done += static_cast<std::size_t>(put);
  }
  return success();
}

Result<void> PositionedWriter::flush() {
  if (buffer_.empty()) return success();
  auto written = write_at(position_, buffer_);
  // Position and buffer move on even when the write failed, so a later flush does not try these
  // bytes again.
  position_ += buffer_.size();
  buffer_.clear();
  return written;
}

Result<void> PositionedWriter::seek(std::uint64_t offset) {
  // The buffered bytes belong at the old position and must go out before it changes.
  if (auto flushed = flush(); !flushed) return flushed;
  position_ = offset;
  return success();
}

Result<void> PositionedWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kWriteBufferBytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return success();
  }
  // Too much for the buffer: write out what it holds, then the bytes directly.
  if (auto flushed = flush(); !flushed) return flushed;
  // With a limit of 8 and 5 bytes held, 6 more flush the 5 and wait in the buffer, while 8 more go
  // straight to the file.
  if (bytes.size() < kWriteBufferBytes) {
    buffer_.assign(bytes.begin(), bytes.end());
    return success();
  }
  auto written = write_at(position_, bytes);
  if (written) position_ += bytes.size();
  return written;
}

Result<void> PositionedWriter::sync_data() {
  if (::fdatasync(fd_.get()) != 0) return last_os_error();
  return success();
}

Result<void> PositionedWriter::close() {
  // Released first, so that the destructor of fd_ cannot close the same number again. Linux has
  // freed the descriptor even when close reports EINTR, hence no retry.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) return last_os_error();
  return success();
}

}  // namespace qvl::platform
