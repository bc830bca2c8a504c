// Private to the manifest module: the JSON stage of a load, split so that
// load_manifest can time and print its two steps apart. The text must stay
// alive and unchanged, followed by at least simdjson's padding of readable
// bytes (capacity - size), for as long as the reader is used. One thread.
#pragma once

#include <simdjson.h>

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

class ManifestReader {
 public:
  // Indexes the document's structure; fails with the parse-failure text.
  Result<void> parse(const PaddedText& text);

  // Walks the document once, checking every value's syntax and every
  // member's rules, and builds the records. A failure is told as a parse
  // failure when the text is not JSON, else as an invalid manifest.
  Result<std::vector<FileSpec>> build();

 private:
  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document document_;
  PaddedText text_;
};

}  // namespace qvl
