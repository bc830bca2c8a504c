// The JSON stage of a manifest load: a full syntax check, then the walk that
// builds the records with the strict member checks.
//
// The syntax check runs the DOM reader over the whole text so that any
// document that is not JSON fails as such, wherever the fault lies (ignored
// members included). The build then walks the text once more with the
// on-demand reader, because only it shows the raw number tokens, and "-0" is a
// number the DOM reader hands back as a plain 0.
#include "manifest/manifest_parse.h"

#include <simdjson.h>
#include <fmt/format.h>

#include <charconv>

#include "common/text.h"

namespace qvl {

namespace od = simdjson::ondemand;

const char* const kParseFailurePrefix = "Failed to parse manifest JSON (got HTML or invalid JSON?): ";
const char* const kInvalidManifestPrefix = "Invalid manifest: ";

static Error invalid(std::string_view where, std::string_view what) {
  return fail(fmt::format("{}{} {}", kInvalidManifestPrefix, where, what));
}

static Error reader_failure(simdjson::error_code code) {
  return fail(fmt::format("{}{}", kParseFailurePrefix, simdjson::error_message(code)));
}

Result<void> check_json_syntax(const PaddedText& text) {
  simdjson::dom::parser parser;
  auto parsed = parser.parse(text.data, text.size, false);
  if (parsed.error()) return reader_failure(parsed.error());
  return success();
}

// An integer of the manifest: a plain decimal token without sign, fraction or
// exponent that fits 64 bits. The syntax check has already rejected "00".
static std::optional<std::uint64_t> strict_integer(od::value& value) {
  auto type = value.type();
  if (type.error() || type.value_unsafe() != od::json_type::number) return std::nullopt;
  std::string_view token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number);
  if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return number;
}

static std::optional<std::string> strict_string(od::value& value) {
  auto type = value.type();
  if (type.error() || type.value_unsafe() != od::json_type::string) return std::nullopt;
  std::string_view text;
  if (value.get_string().get(text)) return std::nullopt;
  return std::string(text);
}

static simdjson::error_code read_member(simdjson::simdjson_result<od::field>& member, od::field& field,
                                       std::string_view& key) {
  if (auto error = std::move(member).get(field)) return error;
  return field.unescaped_key().get(key);
}

namespace {

// What the last occurrence of a required member held: a member that repeats
// takes the value of its last occurrence, as JSON objects read into a map do
// everywhere else, so a member is judged only once its object has been read.
enum class MemberState { missing, valid, wrong_type };

MemberState read_integer(od::value& value, std::uint64_t& out) {
  auto number = strict_integer(value);
  if (!number) return MemberState::wrong_type;
  out = *number;
  return MemberState::valid;
}

MemberState read_string(od::value& value, std::string& out) {
  auto text = strict_string(value);
  if (!text) return MemberState::wrong_type;
  out = std::move(*text);
  return MemberState::valid;
}

class ManifestBuilder {
 public:
  Result<std::vector<FileSpec>> build(od::document& doc);

 private:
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
};

constexpr std::string_view kIntegerExpected = "is not a non-negative decimal integer of 64 bits";
constexpr std::string_view kStringExpected = "is not a string";

}  // namespace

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
    if (key != "manifest") continue;
    files.emplace();
    files_error.reset();
    od::array entries;
    if (field.value().get_array().get(entries)) {
      files_error = fail(fmt::format("{}\"manifest\" is not an array", kInvalidManifestPrefix));
      continue;
    }
    file_index_ = 0;
    for (auto entry : entries) {
      od::value entry_value;
      if (auto error = std::move(entry).get(entry_value)) return reader_failure(error);
      if (auto read = read_file_entry(entry_value, files->emplace_back()); !read) {
        files_error = std::move(read).take_error();
        break;
      }
      ++file_index_;
    }
  }
  if (!files) return fail(fmt::format("{}the root has no \"manifest\" member", kInvalidManifestPrefix));
  if (files_error) return std::move(*files_error);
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
      file.file_hash = strict_string(field.value()).value_or(std::string());
    } else if (key == "chunks") {
      file.chunks.clear();
      auto type = field.value().type();
      if (!type.error() && type.value_unsafe() == od::json_type::array) {
        if (auto read = read_chunks(field.value(), file.chunks); !read) return read;
        chunk_index_.reset();
      }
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
    else if (key == "bundle_crc") bundle_crc = read_string(field.value(), chunk.bundle_crc);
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

Result<std::vector<FileSpec>> build_manifest(const PaddedText& text) {
  od::parser parser;
  od::document doc;
  if (auto error = parser.iterate(text.data, text.size, text.capacity).get(doc)) return reader_failure(error);
  ManifestBuilder builder;
  return builder.build(doc);
}

}  // namespace qvl
