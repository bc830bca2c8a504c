// Update packages for the self-update tests, made from the stand-in launcher
// builds (launcher_stub.cpp): a copy whose answer to the version switch is
// written into its bytes, and a copy of any file cut short.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/test_files.h"

namespace qvl::test {

inline constexpr std::string_view kStubAnswerMarker = "@@qvl-stub-answer@@";
inline constexpr std::size_t kStubAnswerRoom = 96 - kStubAnswerMarker.size() - 1;

// The stand-in build at `stub`, answering the version switch with `answer`
// as it is (a version needs its line end), or hanging for "hang".
inline std::string stub_answering(const std::string& stub, std::string_view answer) {
  std::string bytes = read_bytes(stub);
  std::size_t at = bytes.find(kStubAnswerMarker);
  if (at == std::string::npos || answer.size() > kStubAnswerRoom) throw std::runtime_error("no room for the answer");
  at += kStubAnswerMarker.size();
  bytes.replace(at, answer.size() + 1, std::string(answer) + '\0');
  return bytes;
}

// The first `length` bytes of the file at `path`.
inline std::string cut_short(const std::string& path, std::size_t length) { return read_bytes(path).substr(0, length); }

}  // namespace qvl::test
