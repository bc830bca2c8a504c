// Fuzz target for the UTF-8 helper, held against simdjson's validator as an
// independent judge: the check agrees with it, the valid prefix is the
// longest one, and lossy decoding keeps that prefix, replaces the rest
// with valid text and leaves valid input unchanged.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_check.h"

namespace {

using qvl::fuzz::check;

bool judged_valid(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

void check_valid_prefix(std::string_view text) {
  std::size_t prefix = qvl::utf8::first_invalid_offset(text);
  check(prefix <= text.size(), "the valid prefix lies within the text");
  check(judged_valid(text.substr(0, prefix)), "the valid prefix is valid");
  check(qvl::utf8::is_valid(text) == judged_valid(text), "the check agrees with the judge");
  check(qvl::utf8::is_valid(text) == (prefix == text.size()), "valid text is all prefix");
  // A longer valid prefix would have to end a sequence within four bytes.
  for (std::size_t end = prefix + 1; end <= std::min(text.size(), prefix + 4); ++end) {
    check(!judged_valid(text.substr(0, end)), "no longer prefix is valid");
  }
}

void check_lossy_decoding(std::string_view text) {
  std::string decoded = qvl::utf8::decode_lossy(text);
  check(judged_valid(decoded), "decoded text is valid UTF-8");
  std::size_t prefix = qvl::utf8::first_invalid_offset(text);
  check(std::string_view(decoded).substr(0, prefix) == text.substr(0, prefix), "the valid prefix is kept");
  if (prefix == text.size()) {
    check(decoded == text, "valid text decodes to itself");
  } else {
    check(std::string_view(decoded).substr(prefix, 3) == qvl::utf8::kReplacementCharacter,
          "the first bad byte becomes U+FFFD");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_valid_prefix(text);
  check_lossy_decoding(text);
  return 0;
}
