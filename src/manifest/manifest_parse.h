// Private to the manifest module: the two steps of the JSON stage, split so
// that load_manifest can time and print them apart. The text must be followed
// by at least simdjson's padding of readable bytes (capacity - size).
#pragma once

#include <cstddef>
#include <vector>

#include "common/result.h"
#include "manifest/manifest.h"

namespace qvl {

struct PaddedText {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

extern const char* const kParseFailurePrefix;
extern const char* const kInvalidManifestPrefix;

// Fails with the parse-failure text when `text` is not one JSON document.
Result<void> check_json_syntax(const PaddedText& text);

// Builds the records from a text that passed check_json_syntax; fails with an
// invalid-manifest text at the first member that breaks the rules.
Result<std::vector<FileSpec>> build_manifest(const PaddedText& text);

}  // namespace qvl
