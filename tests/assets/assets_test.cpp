/*
 * Checks how request paths become page files, first on a small table built here and then on the
 * table built into the program. The fixture compresses its own files, sorts them by key and hands
 * out tables over that storage, so a request runs through percent decoding, candidate look-up,
 * decompression and the choice of MIME type. A path that matches nothing is answered with the page
 * document, so the tests compare the key of the answer and not just its presence. The tests of the
 * built-in table read the page document first and follow the references found in it.
 */
#include "assets/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace qvl::assets {
namespace {

// The buffer is sized for the worst case before compressing. The size variable goes in as the
// capacity and comes back as the length written, to which the buffer is then cut.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Copies byte for byte, so content that is not valid text can be compared as well.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A small table shaped like the page build output, plus one entry whose
// content is not a brotli stream.
class FixtureTable : public ::testing::Test {
 protected:
  // Fills and sorts the storage first and builds the entries from it last.
  FixtureTable() {
    const std::map<std::string, std::string> files{
        {"/index.html", "<!doctype html>page"},
        {"/assets/index-abc.js", "console.log(1)"},
        {"/assets/index-abc.css", "body{}"},
        {"/icon.svg", "<svg/>"},
        {"/Notes.png", "\x89PNG notes"},
        {"/docs/index.html", "docs page"},
        {"/caf\xC3\xA9.html", "cafe page"},
    };
    for (const auto& [key, content] : files) stored_.emplace_back(key, compress(content));
    stored_.emplace_back("/broken.png", std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    // The map already yields sorted keys, but "/broken.png" was added at the end and belongs
    // between the "/assets/" keys and "/caf\xC3\xA9.html". Comparison is by byte, so "/Notes.png"
    // comes before the lower-case names.
    std::sort(stored_.begin(), stored_.end());
    // Each entry holds a bare pointer into stored_, so stored_ must not change from here on.
    for (const auto& [key, data] : stored_) entries_.push_back({key, data.data(), data.size()});
  }
  // Builds a new table at each call. Tests use an answer after this temporary has gone, while the
  // fixture's storage lives until the test ends.
  AssetTable table() const { return AssetTable(entries_); }

 private:
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> stored_;
  std::vector<AssetEntry> entries_;
};

TEST_F(FixtureTable, AnswersEachRequestFromTheFirstCandidateThatExists) {
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  // "/docs" shows the search: neither "/docs" nor "/docs.html" is a key, so "/docs/index.html"
  // answers. "/assets/" has no such document and falls through to the page document.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},                  // path + ".html"
      {"/index.html", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},                // trailing "/" gone, then the page document
      {"/docs", "/docs/index.html", "text/html"},              // path + "/index.html"
      {"/docs/", "/docs/index.html", "text/html"},
      {"/docs%5Cindex.html", "/docs/index.html", "text/html"},  // "\" is a separator in keys
      {"/Notes%2Epng", "/Notes.png", "image/png"},             // decoded before the look-up
      {"/Notes%2epng", "/Notes.png", "image/png"},
      {"/notes.png", "/index.html", "text/html"},              // keys are compared with their case
      {"/NOTES.PNG", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/caf%C3%A9", "/caf\xC3\xA9.html", "text/html"},
      {"/caf%E9", "/index.html", "text/html"},                 // not UTF-8: replaced, matches nothing
      {"/broken.png", "/index.html", "text/html"},             // content that does not decode counts as absent
      {"/missing/deeply/nested.js", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = answer_request(table(), c.path);
    // Stops before an empty answer is dereferenced below.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->key, c.key);
    EXPECT_EQ(response->mime_type, c.mime);
  }
}

TEST_F(FixtureTable, ServesTheDecodedBytesUnchanged) {
  auto escaped = answer_request(table(), "/Notes%2Epng");
  auto plain = answer_request(table(), "/Notes.png");
  ASSERT_TRUE(escaped && plain);
  EXPECT_EQ(escaped->body, plain->body);
  // The first byte, 0x89, is not valid UTF-8 on its own, so a body passed through a text
  // conversion would differ here.
  EXPECT_EQ(as_text(plain->body), "\x89PNG notes");
  EXPECT_EQ(as_text(answer_request(table(), "/")->body), "<!doctype html>page");
}

// The table itself tries no other candidates: a missing leading slash or an extra trailing one is
// a miss. An entry that does not decode gives the same empty result as an absent key.
TEST_F(FixtureTable, LooksUpExactKeysOnly) {
  EXPECT_TRUE(table().get("/Notes.png"));
  EXPECT_FALSE(table().get("Notes.png"));
  EXPECT_FALSE(table().get("/Notes.png/"));
  EXPECT_FALSE(table().get("/broken.png"));
  EXPECT_FALSE(table().get(""));
}

// The page document is the last candidate, so without it the request has no answer at all, rather
// than an empty page.
TEST(AssetRequests, FailWhenNotEvenThePageDocumentExists) {
  EXPECT_FALSE(answer_request(AssetTable(), "/"));
  EXPECT_FALSE(answer_request(AssetTable(), "/index.html"));
}

// Escapes become bytes first and the resulting bytes are then checked as UTF-8, which is why
// "%C3%A9" gives one character although neither byte is valid alone. An incomplete or non-hex
// escape stays as typed.
TEST(PercentDecoding, DecodesEscapesAndReplacesInvalidUtf8) {
  // The number of replacements depends on where a sequence breaks. E2 82 is a valid beginning that
  // was cut, so it gives one. ED cannot be followed by A0, so ED, A0 and 80 are replaced one by
  // one, giving three; C0 can never begin a sequence, so C0 AF gives two.
  const std::pair<const char*, const char*> cases[] = {
      {"/a%41b", "/aAb"},
      {"%2e%2E", ".."},
      {"100%", "100%"},                          // no digits follow
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},                  // raw UTF-8 passes through
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},                // a cut sequence is one replacement
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong forms too
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(percent_decode_utf8(input), expected);
  }
}

TEST(MimeTypes, FollowTheExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
  EXPECT_EQ(mime_type_for("/logo.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/Bar.png"), "image/png");
  // A name without an extension gets the general binary type.
  EXPECT_EQ(mime_type_for("/README"), "application/octet-stream");
}

// ---- the table built into the program from the page ----

std::string page_document() {
  auto body = embedded_assets().get("/index.html");
  // A missing page gives an empty string, in which the searches of the tests below find nothing.
  return body ? as_text(*body) : std::string();
}

TEST(EmbeddedAssets, EveryEntryDecodesAndKeysAreSorted) {
  auto entries = embedded_assets().entries();
  // An empty table would pass the order check and the loop without testing anything.
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; }));
  for (const auto& entry : entries) {
    SCOPED_TRACE(std::string(entry.key));
    // Request paths begin with a slash and keys are compared exactly, so a key without one would
    // not match its own path.
    EXPECT_EQ(entry.key.front(), '/');
    EXPECT_TRUE(embedded_assets().get(entry.key));
  }
}

TEST(EmbeddedAssets, PageDocumentHasItsPartsInDocumentOrder) {
  std::string doc = page_document();
  // Some parts stop in the middle of a value, as after "index-", so the rest of the file name may
  // be anything.
  const char* parts[] = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<meta charset=\"UTF-8\"",
      "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/",
      "content=\"width=device-width, initial-scale=1.0\"",
      "<title>",
      "document.addEventListener(\"contextmenu\", (event) => event.preventDefault());",
      "<script type=\"module\" crossorigin src=\"/assets/index-",
      "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-",
      "<div id=\"root\"></div>",
  };
  std::size_t position = 0;
  for (const char* part : parts) {
    SCOPED_TRACE(part);
    // Each search starts where the previous part was found, so a part that occurs only earlier in
    // the document counts as missing.
    auto found = doc.find(part, position);
    ASSERT_NE(found, std::string::npos);
    position = found;
  }
}

// The key that follows `marker` up to the next double quote.
std::string referenced_key(const std::string& doc, const std::string& marker) {
  auto start = doc.find(marker);
  // Without this check, adding the marker's length to npos would wrap around to a small, wrong
  // position.
  if (start == std::string::npos) return {};
  start += marker.size();
  // For a document holding src="/a.js" and a marker ending in src=", this gives "/a.js". With no
  // closing quote the length is far too large and substr stops at the end of the document.
  return doc.substr(start, doc.find('"', start) - start);
}

TEST(EmbeddedAssets, ServesWhatThePageDocumentReferences) {
  std::string doc = page_document();
  // The attribute before each address picks the tag: "crossorigin src" finds the script and
  // "crossorigin href" the stylesheet.
  const std::pair<std::string, std::string> references[] = {
      {referenced_key(doc, "type=\"image/svg+xml\" href=\""), "image/svg+xml"},
      {referenced_key(doc, "crossorigin src=\""), "text/javascript"},
      {referenced_key(doc, "crossorigin href=\""), "text/css"},
  };
  for (const auto& [key, mime] : references) {
    SCOPED_TRACE(key);
    auto response = answer_request(embedded_assets(), key);
    ASSERT_TRUE(response);
    // A missing file would still be answered, with the page document, so only this comparison
    // shows that the referenced file exists. It also catches a marker that was not found: the
    // empty key is answered as "/index.html".
    EXPECT_EQ(response->key, key);
    EXPECT_EQ(response->mime_type, mime);
  }
}

TEST(EmbeddedAssets, AnswersThePagesOwnPaths) {
  auto root = answer_request(embedded_assets(), "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mime_type, "text/html");
  EXPECT_EQ(as_text(root->body), page_document());
  EXPECT_EQ(answer_request(embedded_assets(), "/index")->key, "/index.html");
  EXPECT_EQ(answer_request(embedded_assets(), "/assets/")->key, "/index.html");

  auto image = answer_request(embedded_assets(), "/QuorvaleMark.png");
  auto escaped = answer_request(embedded_assets(), "/QuorvaleMark%2Epng");
  ASSERT_TRUE(image && escaped);
  EXPECT_EQ(image->mime_type, "image/png");
  // "%2E" decodes to a dot, so both requests have to reach the same entry.
  EXPECT_EQ(escaped->body, image->body);
  // Differs only in the case of one letter, which is enough to miss the image and get the page
  // document.
  EXPECT_EQ(answer_request(embedded_assets(), "/quorvaleMark.png")->key, "/index.html");
}

TEST(EmbeddedWindowIcon, IsA32By32RgbaImage) {
  auto icon = embedded_window_icon();
  // 32 rows of 32 pixels with 4 bytes each make 4096; the pixel reads below depend on this length.
  ASSERT_EQ(icon.size(), 4096u);
  // Pixels are stored row by row with alpha as the fourth byte: (0, 0) reads index 3, and (16, 16)
  // reads (16 * 32 + 16) * 4 + 3 = 2115.
  auto alpha_at = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha_at(0, 0), 0);      // rounded corner: transparent
  EXPECT_EQ(alpha_at(16, 16), 255);  // the middle is opaque
}

}  // namespace
}  // namespace qvl::assets
