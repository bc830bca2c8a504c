// The strict reader: one table of documents and what each must give, and the
// path and bundle-id safety checks.
#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace qvl {
namespace {

// Two ways to fail: this prefix for text that is not JSON, or holds a number the reader cannot
// take, and `kInvalid` for JSON that breaks a manifest rule.
constexpr const char* kParseFailure = "Failed to parse manifest JSON (got HTML or invalid JSON?): ";
constexpr const char* kInvalid = "Invalid manifest: ";

// A manifest of one file "a" holding one chunk whose members are `chunk`.
std::string one_chunk(const std::string& chunk) {
  // `chunk` goes in verbatim between the chunk's braces, so callers pass members only. Passing
  // `"offset":1` gives `"chunks":[{"offset":1}]`, and broken text stays broken, which the syntax
  // test relies on.
  return R"({"manifest":[{"path":"a","chunks":[{)" + chunk + "}]}]}";
}
const std::string kGoodChunk =
    R"("offset":0,"length":1048576,"crc":"c1","bundle_offset":7,"length_in_bundle":9,"bundle_crc":"b1")";
// Gives every chunk member except `offset`, which the caller supplies in `member`. A case such as
// `"offset":-1` thus has one fault only, and `"other":1` yields a chunk whose offset is missing.
// `member` may also hold several members, for duplicates or ignored extras.
std::string chunk_with(const std::string& member) {
  // The fixed members end in a comma, so `member` must not be empty, or the text would stop being
  // JSON.
  return R"("length":1,"crc":"c","bundle_offset":2,"length_in_bundle":3,"bundle_crc":"b",)" + member;
}

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One row of the table. `name` becomes part of the gtest name, so it must be unique in the table
// and use letters and digits without spaces.
struct DocumentCase {
  const char* name;
  std::string document;
  // The prefix must stand at the very start of the error; it separates a syntax failure from a
  // broken rule.
  const char* error_prefix;  // nullptr: loads
  // May stand anywhere in the error, and usually names the place of the fault, such as
  // `manifest[0].path`. Rows that leave it out are checked by their prefix alone.
  std::string error_part = "";
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of `DocumentCase`. Without it gtest would fall back to dumping the bytes of the
// struct.
void PrintTo(const DocumentCase& c, std::ostream* out) {
  constexpr std::size_t kShown = 160;  // the deeply nested documents are 400 kB
  *out << c.document.substr(0, kShown) << (c.document.size() > kShown ? "..." : "");
}

// Needs no state of its own: it ties the parameter type to the TEST_P below and to the table that
// instantiates it.
class ManifestDocument : public testing::TestWithParam<DocumentCase> {};

// Runs once for each row of the table. A row without a prefix must load and ends early; the others
// must fail with both the prefix and the part in the error.
TEST_P(ManifestDocument, LoadsOrFailsAsExpected) {
  const DocumentCase& c = GetParam();
  auto files = parse_manifest(c.document);
  if (c.error_prefix == nullptr) {
    EXPECT_TRUE(files.ok()) << files.error();
    return;
  }
  // ASSERT rather than EXPECT, because the lines after it read the error, which a successful load
  // does not have.
  ASSERT_FALSE(files.ok());
  // `rfind` with position 0 can match only at the start, so the result is 0 for an error that
  // begins with the prefix and npos otherwise.
  EXPECT_EQ(files.error().rfind(c.error_prefix, 0), 0u) << files.error();
  EXPECT_NE(files.error().find(c.error_part), std::string::npos) << files.error();
}

// The rows pin down boundaries as well as faults. 18446744073709551615 is the largest 64-bit value
// and loads; one more is a parse failure. Of duplicate members the last one counts, so `-1` then
// `5` loads and `5` then `-1` does not. Depth counts the root object: 1 + 1023 arrays make 1024
// levels and load, 1 + 1024 do not. With 200,000 brackets left unclosed the syntax failure is the
// one reported, not the depth. The lambda at the end turns `name` into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestDocument,
    testing::Values(
        DocumentCase{"EmptyList", R"({"manifest": []})", nullptr},
        DocumentCase{"OtherRootMembersIgnored", R"({"version": {"a": [1, null]}, "manifest": [], "x": "y"})", nullptr},
        DocumentCase{"EscapedKeyIsTheSameKey", R"({"manif\u0065st": []})", nullptr},
        DocumentCase{"NoManifestMember", R"({"files": []})", kInvalid, "manifest"},
        DocumentCase{"ManifestIsObject", R"({"manifest": {}})", kInvalid, "manifest"},
        DocumentCase{"ManifestIsNull", R"({"manifest": null})", kInvalid, "manifest"},
        DocumentCase{"RootIsArray", R"([{"manifest": []}])", kInvalid, "root"},
        DocumentCase{"EntryIsNotObject", R"({"manifest": [["a"]]})", kInvalid, "manifest[0]"},
        DocumentCase{"PathMissing", R"({"manifest": [{"file_hash": "h"}]})", kInvalid, "manifest[0].path"},
        DocumentCase{"PathIsNumber", R"({"manifest": [{"path": 1}]})", kInvalid, "manifest[0].path"},
        DocumentCase{"PathIsNull", R"({"manifest": [{"path": null}]})", kInvalid, "path"},
        DocumentCase{"ChunkIsArray", R"({"manifest":[{"path":"a","chunks":[[0,1]]}]})", kInvalid,
                     "manifest[0].chunks[0]"},
        DocumentCase{"GoodChunk", one_chunk(kGoodChunk), nullptr},
        DocumentCase{"LargestInteger", one_chunk(chunk_with(R"("offset":18446744073709551615)")), nullptr},
        DocumentCase{"OffsetFraction", one_chunk(chunk_with(R"("offset":1.0)")), kInvalid, "chunks[0].offset"},
        DocumentCase{"OffsetNegative", one_chunk(chunk_with(R"("offset":-1)")), kInvalid, "offset"},
        DocumentCase{"OffsetNegativeZero", one_chunk(chunk_with(R"("offset":-0)")), kInvalid, "offset"},
        DocumentCase{"OffsetExponent", one_chunk(chunk_with(R"("offset":1e3)")), kInvalid, "offset"},
        DocumentCase{"OffsetText", one_chunk(chunk_with(R"("offset":"12")")), kInvalid, "offset"},
        DocumentCase{"OffsetNull", one_chunk(chunk_with(R"("offset":null)")), kInvalid, "offset"},
        DocumentCase{"OffsetMissing", one_chunk(chunk_with(R"("other":1)")), kInvalid, "chunks[0].offset is missing"},
        // Beyond 64 bits the reader itself refuses the number.
        DocumentCase{"OffsetTooLarge", one_chunk(chunk_with(R"("offset":18446744073709551616)")), kParseFailure},
        DocumentCase{"CrcIsNumber", R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":1,"crc":5,)"
                                    R"("bundle_offset":0,"length_in_bundle":1,"bundle_crc":"b"}]}]})",
                     kInvalid, "crc"},
        DocumentCase{"BundleCrcMissing", R"({"manifest":[{"path":"a","chunks":[{"offset":0,"length":1,"crc":"c",)"
                                         R"("bundle_offset":0,"length_in_bundle":1}]}]})",
                     kInvalid, "bundle_crc is missing"},
        DocumentCase{"ChunkWithinIgnoredNesting", one_chunk(chunk_with(R"("offset":0,"extra":{"a":[1,{"b":-0}]})")),
                     nullptr},
        DocumentCase{"LastDuplicateWinsGood", one_chunk(chunk_with(R"("offset":-1,"offset":5)")), nullptr},
        DocumentCase{"LastDuplicateWinsBad", one_chunk(chunk_with(R"("offset":5,"offset":-1)")), kInvalid, "offset"},
        DocumentCase{"LastManifestMemberCounts", R"({"manifest":[{"path":7}],"manifest":[]})", nullptr},
        DocumentCase{"LastManifestMemberBad", R"({"manifest":[],"manifest":[{"path":"/x"}]})", kInvalid, "\"/x\""},
        DocumentCase{"DuplicatePathLastBad", R"({"manifest":[{"path":"a","path":"../a"}]})", kInvalid, "path"},
        DocumentCase{"Html", "<!DOCTYPE html><html><body>Not here</body></html>", kParseFailure},
        DocumentCase{"Truncated", R"({"manifest": [{"path": "a")", kParseFailure},
        DocumentCase{"TrailingGarbage", R"({"manifest": []} x)", kParseFailure},
        DocumentCase{"FaultInIgnoredMember", R"({"manifest": [], "x": [1,,2]})", kParseFailure},
        DocumentCase{"UnsafePath", R"({"manifest":[{"path":"a/../../b"}]})", kInvalid, "\"a/../../b\""},
        DocumentCase{"GameDbJournalPath", R"({"manifest":[{"path":"game.db-journal"}]})", kInvalid,
                     "\"game.db-journal\""},
        DocumentCase{"UnsafeBundleId", one_chunk(R"("offset":0,"length":1,"crc":"c","bundle_offset":0,)"
                                                 R"("length_in_bundle":1,"bundle_crc":"../x")"),
                     kInvalid, "bundle_crc"},
        DocumentCase{"AliasOfAnotherPath", R"({"manifest":[{"path":"a"},{"path":"./a"}]})", kInvalid,
                     "manifest[1].path \"./a\""},
        DocumentCase{"AliasOfATemporaryFile", R"({"manifest":[{"path":"a"},{"path":"a.qvl_tmp"}]})", kInvalid,
                     "manifest[1].path \"a.qvl_tmp\""},
        DocumentCase{"TrailingSeparator", R"({"manifest":[{"path":"dir/"}]})", kInvalid, "\"dir/\""},
        DocumentCase{"PatcherOwnFile", R"({"manifest":[{"path":"a"},{"path":".bundles/x.bin"}]})", kInvalid,
                     "manifest[1].path \".bundles/x.bin\""},
        // The root is level 1, so a root member may hold 1023 levels of arrays.
        DocumentCase{"NestedToTheLimit", R"({"manifest":[],"x":)" + nested(1023) + "}", nullptr},
        DocumentCase{"NestedPastTheLimit", R"({"manifest":[],"x":)" + nested(1024) + "}", kInvalid,
                     "nest deeper than 1024 levels"},
        DocumentCase{"NestedVeryDeepInAnIgnoredMember", R"({"manifest":[],"x":)" + nested(200'000) + "}", kInvalid,
                     "nest deeper than 1024 levels"},
        DocumentCase{"NestedVeryDeepInAFileEntry", R"({"manifest":[{"path":"a","x":)" + nested(200'000) + "}]}",
                     kInvalid, "nest deeper than 1024 levels"},
        DocumentCase{"NestedVeryDeepInAChunk", one_chunk(chunk_with(R"("offset":0,"x":)" + nested(200'000))),
                     kInvalid, "nest deeper than 1024 levels"},
        DocumentCase{"NestedVeryDeepAndUnclosed", R"({"manifest":[],"x":)" + std::string(200'000, '['), kParseFailure},
        DocumentCase{"InvalidManifestLeavesNoPartialList",
                     R"({"manifest":[{"path":"ok"},{"path":"ok2"},{"path":7}]})", kInvalid, "manifest[2].path"}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

// Every text here is a valid manifest but for one syntax fault, often in a
// value the rules ignore: none may load.
TEST(ManifestSyntax, TextThatIsNotJsonNeverLoads) {
  // A complete, valid chunk, so that a document built around it fails for its syntax fault and not
  // for a missing member.
  const std::string good_chunk =
      R"("offset":0,"length":1,"crc":"c","bundle_offset":0,"length_in_bundle":1,"bundle_crc":"b")";
  // The whole text has to be checked, including values that are ignored or later replaced. One
  // document holds `"path":7`, which breaks a rule, next to the bad token `tru`; it must still be
  // reported as a syntax failure, even though the last `manifest` member is a valid empty list.
  const std::string documents[] = {
      R"({"manifest": [],})",
      R"({"manifest": [,]})",
      R"({"manifest": [{"path":"a",}]})",
      R"({"manifest": [{"path":"a"},]})",
      R"({"manifest": [{"path":"a" "file_hash":"h"}]})",
      R"({"manifest" []})",
      R"({"manifest": []} {})",
      R"({"manifest": []}])",
      R"({"manifest": [], "x": tru})",
      R"({"manifest": [], "x": nul})",
      R"({"manifest": [], "x": 012})",
      R"({"manifest": [], "x": 1.})",
      R"({"manifest": [], "x": -})",
      R"({"manifest": [], "x": 1e})",
      R"({"manifest": [], "x": "\x"})",
      "{\"manifest\": [], \"x\": \"a\tb\"}",
      R"({"manifest": [], "x": [1 2]})",
      R"({"manifest": [], "x": {"a" 1}})",
      R"({"manifest": [{"path":"a","file_hash":[1,]}]})",
      R"({"manifest": [{"path":"a","chunks":{"x":}}]})",
      R"({"manifest": [{"path":"a","extra":[{]}]})",
      R"({"manifest": [{"path":"a","chunks":[{"offset":01,"length":1,"crc":"c","bundle_offset":0,)"
      R"("length_in_bundle":1,"bundle_crc":"b"}]}]})",
      R"({"manifest": [{"path":"a","chunks":[{)" + good_chunk + R"(,"x":[}]}]})",
      R"({"manifest": [{"path":"a","chunks":[{)" + good_chunk + R"(}]}], "tail": [)",
      // A stray token and a wrong bracket right after a string member.
      R"({"manifest":[{"path":"n":]}]})",
      R"({"manifest":[{"path":"a","chunks":[{)" + good_chunk + R"(:1]}]}]})",
      // A fault inside a value that a later member of the same name
      // replaces still makes the text something other than JSON.
      R"({"manifest": [{"path":"a","chunks":[{"offset":]}]}], "manifest": []})",
      R"({"manifest": [{"path":7}, {"path":"a","x":tru}], "manifest": []})",
      R"({"manifest": [[1,,2]], "manifest": []})",
      R"({"manifest": {"a":nul}, "manifest": []})",
      R"({"manifest": [{"path":[1,,2], "path":"a"}]})",
      R"({"manifest": [{"path":"a","chunks":[{"offset":{"x":tru},)" + good_chunk + R"(}]}]})",
  };
  // The document is streamed into each message, since all of them share one test and a failure
  // would not otherwise say which text caused it.
  for (const std::string& document : documents) {
    auto files = parse_manifest(document);
    // Stops the test at the first text that loads, because the next line reads the error.
    ASSERT_FALSE(files.ok()) << document;
    EXPECT_EQ(files.error().rfind(kParseFailure, 0), 0u) << document << "\n" << files.error();
  }
  const std::string valid[] = {
      "  {\"manifest\": []}  \n",
      R"({"manifest": [], "x": {"a": 1, "a": [true, false, null, -0.5e-3, "\u00e9"]}})",
      R"({"manifest": [], "x": [[[[]]]]})",
  };
  for (const std::string& document : valid) {
    auto files = parse_manifest(document);
    EXPECT_TRUE(files.ok()) << document << "\n" << files.error();
  }
}

TEST(ManifestRecords, KeepDocumentOrderAndEveryMember) {
  // The first entry has every member, with its chunks deliberately out of offset order. The other
  // three give `file_hash` and `chunks` as null, as the wrong type, or as missing and empty.
  auto files = parse_manifest(R"({"manifest":[
      {"path":"bin/game.exe","file_hash":"00112233445566778899aabbccddeeff","chunks":[
        {"offset":65536,"length":10,"crc":"c2","bundle_offset":100,"length_in_bundle":5,"bundle_crc":"B-2"},
        {"offset":0,"length":65536,"crc":"c1","bundle_offset":0,"length_in_bundle":100,"bundle_crc":"B_1.x"}]},
      {"path":"data\\b.pak","file_hash":null,"chunks":null},
      {"path":"c","file_hash":12,"chunks":{"offset":0}},
      {"path":"d","chunks":[]}]})");
  ASSERT_TRUE(files.ok()) << files.error();
  // Later lines index up to entry 3, so the count has to hold before they run.
  ASSERT_EQ(files->size(), 4u);
  const FileSpec& first = (*files)[0];
  EXPECT_EQ(first.path, "bin/game.exe");
  EXPECT_EQ(first.file_hash, "00112233445566778899aabbccddeeff");
  ASSERT_EQ(first.chunks.size(), 2u);
  EXPECT_EQ(first.chunks[0].offset, 65536u);  // not sorted
  EXPECT_EQ(first.chunks[0].length, 10u);
  EXPECT_EQ(first.chunks[0].crc, "c2");
  EXPECT_EQ(first.chunks[0].bundle_offset, 100u);
  EXPECT_EQ(first.chunks[0].length_in_bundle, 5u);
  EXPECT_EQ(first.chunks[0].bundle_crc, "B-2");
  EXPECT_EQ(first.chunks[1].bundle_crc, "B_1.x");
  // `file_hash` and `chunks` are lenient where `path` is strict: null, the number 12 or no member
  // at all gives an empty hash, and null, an object or an empty array gives no chunks. None of
  // these fails the load, while a `path` that is a number does.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((*files)[i].file_hash, "") << i;
    EXPECT_TRUE((*files)[i].chunks.empty()) << i;
  }
  // The raw literal holds the JSON escape `\\`, which stands for one backslash. The path keeps it
  // and is not rewritten with a forward slash.
  EXPECT_EQ((*files)[1].path, "data\\b.pak");
}

TEST(ManifestRecords, EscapedStringsAreUnescaped) {
  // The raw literal leaves the escapes untouched for the JSON reader; in an ordinary literal the
  // C++ compiler would resolve them first and the test would prove nothing.
  auto files = parse_manifest(R"({"manifest":[{"path":"it\u0027s \"x\"/\u00e9"}]})");
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ((*files)[0].path, "it's \"x\"/\xc3\xa9");
}

// Besides escapes, paths that alias another path ("./a" and "a"), another
// file's temporary file ("a.qvl_tmp") or one of the patcher's own files are
// refused.
TEST(ManifestPathSafety, RefusesEscapesAbsoluteAndAliasingPaths) {
  struct Case {
    const char* path;
    bool safe;
  };
  // Both slashes separate parts, and parts are compared whole: `a/..b` passes, `a/..` does not.
  // Empty parts and `.` are refused, as is a colon anywhere. The `.qvl_tmp` ending counts only at
  // the end of the whole path and in this exact case, so `a.qvl_tmp/b` and `a.QVL_TMP` pass.
  const Case cases[] = {
      {"a", true}, {"dir/sub/file.bin", true}, {"a/..b", true}, {"a/b..c/d", true}, {".a", true},
      {"...", true}, {"dir\\file", true}, {"a.qvl_tmp.bak", true}, {"a.QVL_TMP", true}, {"a.qvl_tmp/b", true},
      {"", false}, {"/etc/passwd", false}, {"\\share\\x", false}, {"C:/x", false}, {"c:x", false},
      {"..", false}, {"../a", false}, {"a/..", false}, {"a/../b", false}, {"a\\..\\b", false},
      {"a\\../b", false}, {"a/b:stream", false}, {"a:", false},
      {".", false}, {"./a", false}, {"a/./b", false}, {"a/.", false}, {"a\\.\\b", false},
      {"a//b", false}, {"a/", false}, {"a\\", false}, {"a/\\b", false},
      {"a.qvl_tmp", false}, {"dir/b.bin.qvl_tmp", false}, {".qvl_tmp", false},
      // The patcher's own files, by the first part only and exactly.
      {"game.db", false}, {"game.db-wal", false}, {"game.db-shm", false}, {"game.db-journal", false},
      {".qvl_patch_incomplete", false}, {".bundles", false}, {".bundles/x.bin", false}, {".bundles\\x.bin", false},
      {"game.db/x", false}, {"game.db-journal/x", false},
      {"dir/game.db", true}, {"dir/.bundles/x.bin", true}, {"Game.db", true}, {"dir/game.db-journal", true},
      {"game.db-journal2", true}, {"game.dbx", true}, {".bundles2/x", true}, {".qvl_patch_incomplete.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_manifest_path(c.path), c.safe) << c.path;
  // A NUL (from "\u0000") would cut the path short at the system.
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length of the literal. Built from a plain `const char*`, the view of
  // `a\0b` would end at the NUL and be just `a`, which is a safe path.
  for (std::string_view with_nul : {"..\0x"sv, "a\0b"sv, "a/\0"sv}) EXPECT_FALSE(is_safe_manifest_path(with_nul));
}

TEST(BundleIdSafety, AllowsOnlyLettersDigitsDotDashUnderscore) {
  // `id` is a std::string, not a `const char*`, so that one case can carry a NUL: its explicit
  // length of 3 keeps the bytes after it.
  struct Case {
    std::string id;
    bool safe;
  };
  // The character set is not the only rule: `a..b` uses allowed characters but is refused for its
  // two dots in a row, while the single dots in `.x` and `a.b-c_d` pass. Letters means ASCII
  // letters, so the UTF-8 bytes of an accented one are refused.
  const Case cases[] = {
      {"0123456789abcdefABCDEF", true}, {"a.b-c_d", true}, {".x", true},
      {"", false}, {"..", false}, {"a..b", false}, {"a/b", false}, {"a\\b", false}, {"a%2fb", false},
      {"a:b", false}, {"a b", false}, {"a\tb", false}, {std::string("a\0b", 3), false}, {"\x7f", false},
      {"\xc3\xa9", false}, {"a?b", false}, {"a#b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_bundle_id(c.id), c.safe) << c.id;
}

}  // namespace
}  // namespace qvl
