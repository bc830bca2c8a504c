// The JSON stage of a manifest load. One pass of simdjson's on-demand reader
// does everything: it checks the syntax of every value (ignored ones too, so a
// document that is not JSON never loads), applies the member rules on the raw
// number tokens ("-0" and "1.0" are numbers but not manifest integers), and
// builds the records. Only when that pass fails does the full DOM reader run,
// to tell a text that is not JSON from a manifest that breaks a rule, since
// the pass stops at the first fault of either kind; it also runs when a value
// the pass judged without reading it whole was replaced by a later member of
// the same name, as the pass has then not checked that value's syntax.
#include "manifest/manifest_parse.h"

#include <simdjson.h>
#include <fmt/format.h>


#include <unordered_map>

#include "common/shared_text.h"
#include "common/text.h"

namespace qvl {

namespace od = simdjson::ondemand;

const char* const kParseFailurePrefix = "Failed to parse manifest JSON (got HTML or invalid JSON?): ";
const char* const kInvalidManifestPrefix = "Invalid manifest: ";

static Error invalid(std::string_view where, std::string_view what) {
  return fail(fmt::format("{}{} {}", kInvalidManifestPrefix, where, what));
}

// The deepest nesting of arrays and objects a manifest may have: the JSON
// reader's own limit. The walk over ignored values recurses once per level,
// so a deeper document would exhaust the stack instead of failing.
constexpr std::size_t kMaxNestingDepth = simdjson::DEFAULT_MAX_DEPTH;

static Error reader_failure(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR) {
    return fail(fmt::format("{}arrays and objects nest deeper than {} levels", kInvalidManifestPrefix,
                            kMaxNestingDepth));
  }
  return fail(fmt::format("{}{}", kParseFailurePrefix, simdjson::error_message(code)));
}

// The DOM reader's verdict on the whole text: the parse-failure text when it
// is not one JSON document.
static std::optional<Error> json_syntax_failure(const PaddedText& text) {
  simdjson::dom::parser parser;
  auto parsed = parser.parse(text.data, text.size, false);
  if (parsed.error()) return reader_failure(parsed.error());
  return std::nullopt;
}

// Consumes `value`, which lies at nesting level `depth` (the root object is
// level 1), whole so that the reader checks its syntax; used for every value
// the manifest rules ignore.
static simdjson::error_code check_value(od::value& value, std::size_t depth) {
  if (depth > kMaxNestingDepth) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case od::json_type::array: {
      od::array items;
      if (auto error = value.get_array().get(items)) return error;
      for (auto item : items) {
        od::value element;
        if (auto error = std::move(item).get(element)) return error;
        if (auto error = check_value(element, depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object members;
      if (auto error = value.get_object().get(members)) return error;
      for (auto member : members) {
        od::field field;
        std::string_view key;
        if (auto error = std::move(member).get(field)) return error;
        if (auto error = field.unescaped_key().get(key)) return error;
        if (auto error = check_value(field.value(), depth + 1)) return error;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      od::number number;
      return value.get_number().get(number);
    }
    case od::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case od::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto error = value.is_null().get(is_null)) return error;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

// A raw token as the reader gives it may carry the blanks that follow it.
static std::string_view without_trailing_space(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// An integer of the manifest: a plain decimal token without sign, fraction or
// exponent that fits 64 bits.
static std::optional<std::uint64_t> strict_integer(od::value& value) {
  auto type = value.type();
  if (type.error() || type.value_unsafe() != od::json_type::number) return std::nullopt;
  std::string_view token = value.raw_json_token();
  token = without_trailing_space(token);
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The reader checks the token's syntax (no leading zero) and range.
  std::uint64_t number = 0;
  if (value.get_uint64().get(number)) return std::nullopt;
  return number;
}

static bool is_type(od::value& value, od::json_type expected) {
  auto type = value.type();
  return !type.error() && type.value_unsafe() == expected;
}

// Most strings and keys of a manifest hold no escape; those are taken
// straight from the text, sparing the reader's unescaping copy (a large share
// of the time and memory on big manifests). The first stage has already
// refused raw control characters and unclosed strings.
static std::optional<std::string_view> unescaped_in_place(std::string_view quoted) {
  quoted = without_trailing_space(quoted);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

// The string's text, valid until the reader reads the next string.
static std::optional<std::string_view> strict_string_view(od::value& value) {
  auto type = value.type();
  if (type.error() || type.value_unsafe() != od::json_type::string) return std::nullopt;
  if (auto plain = unescaped_in_place(value.raw_json_token())) {
    // Step past the string: a value left unread is skipped later by a walk
    // that checks no syntax, which would let a stray ":" or "]" after it by.
    od::raw_json_string consumed;
    if (value.get_raw_json_string().get(consumed)) return std::nullopt;
    return *plain;
  }
  std::string_view text;
  if (value.get_string().get(text)) return std::nullopt;
  return text;
}

static simdjson::error_code read_member(simdjson::simdjson_result<od::field>& member, od::field& field,
                                       std::string_view& key) {
  if (auto error = std::move(member).get(field)) return error;
  const char* start = field.key().raw();
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;  // the string is known to be closed
  if (*end == '"') {
    key = std::string_view(start, static_cast<std::size_t>(end - start));
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(key);
}

namespace {

// What the last occurrence of a required member held: a member that repeats
// takes the value of its last occurrence, as JSON objects read into a map do
// everywhere else, so a member is judged only once its object has been read.
enum class MemberState { missing, valid, wrong_type };

class ManifestBuilder {
 public:
  Result<std::vector<FileSpec>> build(od::document& doc);

  // True when some value was judged without being read whole (a member of
  // the wrong type, or the rest of a "manifest" member after its first
  // fault) and a later member of the same name replaced it: the reader has
  // then not checked that value's syntax, and a successful build proves
  // nothing about it.
  bool left_values_unchecked() const { return left_values_unchecked_; }

 private:
  MemberState read_integer(od::value& value, std::uint64_t& out);
  MemberState read_string(od::value& value, std::string& out);
  MemberState read_bundle_id(od::value& value, SharedText& out);
  Result<void> read_file_entry(od::value& entry, FileSpec& file);
  Result<void> read_chunks(od::value& chunks_value, std::vector<ChunkSpec>& chunks);
  Result<void> read_chunk(od::value& chunk_value, ChunkSpec& chunk);
  Result<void> check_member(MemberState state, std::string_view key, std::string_view expected) const;

  std::string where(std::string_view key = {}) const {
    std::string place = fmt::format("manifest[{}]", file_index_);
    if (chunk_index_) place += fmt::format(".chunks[{}]", *chunk_index_);
    if (!key.empty()) place += fmt::format(".{}", key);
    return place;
  }

  std::size_t file_index_ = 0;
  std::optional<std::size_t> chunk_index_;
  // Each bundle id once, shared by all its chunks; keys view the shared text.
  std::unordered_map<std::string_view, SharedText> bundle_ids_;
  bool left_values_unchecked_ = false;
};

// Nesting levels of the values the builder meets: root object 1, the
// "manifest" array 2, a file entry 3, its "chunks" array 4, a chunk 5.
constexpr std::size_t kRootMemberDepth = 2;
constexpr std::size_t kEntryMemberDepth = 4;
constexpr std::size_t kChunkMemberDepth = 6;

constexpr std::string_view kIntegerExpected = "is not a non-negative decimal integer of 64 bits";
constexpr std::string_view kStringExpected = "is not a string";

}  // namespace

MemberState ManifestBuilder::read_integer(od::value& value, std::uint64_t& out) {
  auto number = strict_integer(value);
  if (!number) {
    left_values_unchecked_ = true;
    return MemberState::wrong_type;
  }
  out = *number;
  return MemberState::valid;
}

MemberState ManifestBuilder::read_string(od::value& value, std::string& out) {
  auto text = strict_string_view(value);
  if (!text) {
    left_values_unchecked_ = true;
    return MemberState::wrong_type;
  }
  out.assign(*text);
  return MemberState::valid;
}

MemberState ManifestBuilder::read_bundle_id(od::value& value, SharedText& out) {
  auto text = strict_string_view(value);
  if (!text) {
    left_values_unchecked_ = true;
    return MemberState::wrong_type;
  }
  auto known = bundle_ids_.find(*text);
  if (known == bundle_ids_.end()) {
    SharedText id{std::string(*text)};
    known = bundle_ids_.emplace(std::string_view(id.str()), id).first;
  }
  out = known->second;
  return MemberState::valid;
}

Result<std::vector<FileSpec>> ManifestBuilder::build(od::document& doc) {
  od::object root;
  if (doc.get_object().get(root)) return fail(fmt::format("{}the root is not an object", kInvalidManifestPrefix));
  // Only the last "manifest" member counts, so the fault of an earlier one is
  // kept until another replaces it.
  std::optional<std::vector<FileSpec>> files;
  std::optional<Error> files_error;
  for (auto member : root) {
    od::field field;
    std::string_view key;
    if (auto error = read_member(member, field, key)) return reader_failure(error);
    if (key != "manifest") {
      if (auto error = check_value(field.value(), kRootMemberDepth)) return reader_failure(error);
      continue;
    }
    files.emplace();
    files_error.reset();
    od::array entries;
    if (field.value().get_array().get(entries)) {
      files_error = fail(fmt::format("{}\"manifest\" is not an array", kInvalidManifestPrefix));
      left_values_unchecked_ = true;
      continue;
    }
    file_index_ = 0;
    // Counting walks the structure only; a fault it meets is met again,
    // and reported, by the walk that builds.
    if (std::size_t count = 0; !entries.count_elements().get(count)) files->reserve(count);
    for (auto entry : entries) {
      od::value entry_value;
      if (auto error = std::move(entry).get(entry_value)) return reader_failure(error);
      if (auto read = read_file_entry(entry_value, files->emplace_back()); !read) {
        files_error = std::move(read).take_error();
        left_values_unchecked_ = true;
        break;
      }
      ++file_index_;
    }
  }
  if (files_error) return std::move(*files_error);
  // Anything after the root object makes the text something other than JSON.
  if (!doc.current_location().error()) return reader_failure(simdjson::TRAILING_CONTENT);
  if (!files) return fail(fmt::format("{}the root has no \"manifest\" member", kInvalidManifestPrefix));
  return std::move(*files);
}

Result<void> ManifestBuilder::check_member(MemberState state, std::string_view key, std::string_view expected) const {
  if (state == MemberState::missing) return invalid(where(key), "is missing");
  if (state == MemberState::wrong_type) return invalid(where(key), expected);
  return success();
}

Result<void> ManifestBuilder::read_file_entry(od::value& entry, FileSpec& file) {
  chunk_index_.reset();
  od::object members;
  if (entry.get_object().get(members)) return invalid(where(), "is not an object");
  MemberState path = MemberState::missing;
  for (auto member : members) {
    od::field field;
    std::string_view key;
    if (auto error = read_member(member, field, key)) return reader_failure(error);
    if (key == "path") {
      path = read_string(field.value(), file.path);
    } else if (key == "file_hash") {
      // Any other type counts as no hash.
      if (!is_type(field.value(), od::json_type::string)) {
        file.file_hash.clear();
        if (auto error = check_value(field.value(), kEntryMemberDepth)) return reader_failure(error);
      } else if (read_string(field.value(), file.file_hash) != MemberState::valid) {
        return reader_failure(simdjson::STRING_ERROR);
      }
    } else if (key == "chunks") {
      // Any other type counts as no chunks.
      file.chunks.clear();
      if (!is_type(field.value(), od::json_type::array)) {
        if (auto error = check_value(field.value(), kEntryMemberDepth)) return reader_failure(error);
      } else {
        if (auto read = read_chunks(field.value(), file.chunks); !read) return read;
        chunk_index_.reset();
      }
    } else if (auto error = check_value(field.value(), kEntryMemberDepth)) {
      return reader_failure(error);
    }
  }
  if (auto checked = check_member(path, "path", kStringExpected); !checked) return checked;
  if (!is_safe_manifest_path(file.path)) {
    return invalid(where("path"), fmt::format("{} is not a safe relative path", quote_text(file.path)));
  }
  return success();
}

Result<void> ManifestBuilder::read_chunks(od::value& chunks_value, std::vector<ChunkSpec>& chunks) {
  od::array items;
  if (auto error = chunks_value.get_array().get(items)) return reader_failure(error);
  chunk_index_ = 0;
  if (std::size_t count = 0; !items.count_elements().get(count)) chunks.reserve(count);
  for (auto item : items) {
    od::value chunk_value;
    if (auto error = std::move(item).get(chunk_value)) return reader_failure(error);
    if (auto read = read_chunk(chunk_value, chunks.emplace_back()); !read) return read;
    ++*chunk_index_;
  }
  return success();
}

Result<void> ManifestBuilder::read_chunk(od::value& chunk_value, ChunkSpec& chunk) {
  od::object members;
  if (chunk_value.get_object().get(members)) return invalid(where(), "is not an object");
  MemberState offset = MemberState::missing, length = MemberState::missing, crc = MemberState::missing;
  MemberState bundle_offset = MemberState::missing, length_in_bundle = MemberState::missing;
  MemberState bundle_crc = MemberState::missing;
  for (auto member : members) {
    od::field field;
    std::string_view key;
    if (auto error = read_member(member, field, key)) return reader_failure(error);
    if (key == "offset") offset = read_integer(field.value(), chunk.offset);
    else if (key == "length") length = read_integer(field.value(), chunk.length);
    else if (key == "crc") crc = read_string(field.value(), chunk.crc);
    else if (key == "bundle_offset") bundle_offset = read_integer(field.value(), chunk.bundle_offset);
    else if (key == "length_in_bundle") length_in_bundle = read_integer(field.value(), chunk.length_in_bundle);
    else if (key == "bundle_crc") bundle_crc = read_bundle_id(field.value(), chunk.bundle_crc);
    else if (auto error = check_value(field.value(), kChunkMemberDepth)) return reader_failure(error);
  }
  const std::tuple<MemberState, std::string_view, std::string_view> checks[] = {
      {offset, "offset", kIntegerExpected},
      {length, "length", kIntegerExpected},
      {crc, "crc", kStringExpected},
      {bundle_offset, "bundle_offset", kIntegerExpected},
      {length_in_bundle, "length_in_bundle", kIntegerExpected},
      {bundle_crc, "bundle_crc", kStringExpected}};
  for (const auto& [state, key, expected] : checks) {
    if (auto checked = check_member(state, key, expected); !checked) return checked;
  }
  if (!is_safe_bundle_id(chunk.bundle_crc)) {
    return invalid(where("bundle_crc"), fmt::format("{} is not a safe bundle id", quote_text(chunk.bundle_crc)));
  }
  return success();
}

Result<void> ManifestReader::parse(const PaddedText& text) {
  text_ = text;
  if (auto error = parser_.iterate(text.data, text.size, text.capacity).get(document_)) {
    return reader_failure(error);
  }
  return success();
}

Result<std::vector<FileSpec>> ManifestReader::build() {
  ManifestBuilder builder;
  auto files = builder.build(document_);
  if (files && !builder.left_values_unchecked()) return files;
  if (auto syntax_failure = json_syntax_failure(text_)) return std::move(*syntax_failure);
  return files;
}

}  // namespace qvl
