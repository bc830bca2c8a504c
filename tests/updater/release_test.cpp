// The feed's language: endpoint placeholders, which addresses may be fetched,
// the release JSON, RFC 3339 dates, Content-Length values and the exact JSON
// of the update states.
#include <gtest/gtest.h>

#include "updater/release.h"
#include "updater/update_fetch.h"
#include "updater/update_state.h"

namespace qvl {
namespace {

// Each case is filled with the same target, `linux`, and architecture, `x86_64`; just the endpoint
// and the version change.
TEST(Release, EndpointPlaceholdersAreFilledAlsoWhenPercentEncoded) {
  struct Case {
    const char* endpoint;
    const char* version;
    const char* url;
  };
  // The plus sign of a version has to become %2B, since servers commonly read a bare plus in a
  // query as a space: `1.0.0-rc.1+build.5` is sent as `1.0.0-rc.1%2Bbuild.5`. Braces written as
  // %7B or %7b count as braces. Unknown names and unfinished braces stay as they are, and of three
  // braces on each side the inner two are used up, which leaves `{linux}`.
  const Case cases[] = {
      {"https://a.test/api/launcher/update?target={{target}}&current_version={{current_version}}", "0.22.12",
       "https://a.test/api/launcher/update?target=linux&current_version=0.22.12"},
      {"https://a.test/u?v={{current_version}}", "1.0.0-rc.1+build.5", "https://a.test/u?v=1.0.0-rc.1%2Bbuild.5"},
      {"https://a.test/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D", "2.0.0",
       "https://a.test/linux/x86_64?v=2.0.0"},
      {"https://a.test/{{target}}-{{arch}}/{{target}}", "1.0.0", "https://a.test/linux-x86_64/linux"},
      {"https://a.test/{{unknown}}/{{target}/{target}}/{{", "1.0.0", "https://a.test/{{unknown}}/{{target}/{target}}/{{"},
      {"https://a.test/{{{target}}}", "1.0.0", "https://a.test/{linux}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_endpoint(c.endpoint, c.version, "linux", "x86_64"), c.url) << c.endpoint;
}

TEST(Release, FetchesOnlyOverHttpsExceptOnLoopbackInDevelopment) {
  struct Case {
    const char* url;
    bool allow_loopback_http;
    bool allowed;
  };
  const Case cases[] = {
      {"https://accounts.quorvale.test/api/launcher/update", false, true},
      {"https://127.0.0.1:8443/u", false, true},
      {"http://127.0.0.1:8080/u", false, false},
      {"http://127.0.0.1:8080/u", true, true},
      {"http://127.1.2.3/u", true, true},
      {"http://localhost:1/u", true, true},
      {"http://[::1]:1/u", true, true},
      {"http://127.0.0.1.example.com/u", true, false},
      {"http://127.example.com/u", true, false},
      {"http://128.0.0.1/u", true, false},
      {"http://accounts.quorvale.test/u", true, false},
      {"ftp://127.0.0.1/u", true, false},
      {"file:///etc/passwd", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    auto allowed = check_fetch_address(c.url, c.allow_loopback_http);
    EXPECT_EQ(allowed.ok(), c.allowed) << c.url << " " << c.allow_loopback_http;
  }
  // The refused address is quoted in full; the self-update tests look for the same text on the
  // console and in the run's error.
  EXPECT_EQ(check_fetch_address("http://a.test/u", false).error(),
            "the updater fetches only over https, not from `http://a.test/u`");
}

TEST(Release, ReadsTheReleaseForThisPlatform) {
  struct Case {
    const char* body;
    const char* version;
    const char* url;
    const char* signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
  };
  // The entry for the asked platform supplies the address and signature; with `platforms` absent
  // or null, the top-level ones are used. `version` wins over `name`, which only stands in for it,
  // and a leading `v` is dropped, so `v1.0.0-rc.1` reads as `1.0.0-rc.1`. Null notes and dates
  // count as absent.
  const Case cases[] = {
      {R"({"version":"0.22.13","notes":"n","pub_date":"2024-05-01T12:30:00Z","platforms":{
          "windows-x86_64":{"url":"https://w","signature":"ws"},"linux-x86_64":{"url":"https://l","signature":"ls"}}})",
       "0.22.13", "https://l", "ls", "n", "2024-05-01T12:30:00Z"},
      {R"({"name":"v1.0.0-rc.1","url":"https://top","signature":"s"})", "1.0.0-rc.1", "https://top", "s", {}, {}},
      {R"({"version":"v2.0.0","name":"9.9.9","url":"u","signature":"s","notes":null,"pub_date":null})", "2.0.0", "u",
       "s", {}, {}},
      {R"({"version":"1.0.0","platforms":null,"url":"u","signature":"s"})", "1.0.0", "u", "s", {}, {}},
  };
  for (const auto& c : cases) {
    auto release = read_release(c.body, "linux-x86_64");
    // Stops at a failed read, because the lines below look into the release.
    ASSERT_TRUE(release) << c.body << ": " << release.error();
    EXPECT_EQ(release->version, c.version);
    EXPECT_EQ(release->download_url, c.url);
    EXPECT_EQ(release->signature, c.signature);
    EXPECT_EQ(release->notes, c.notes);
    EXPECT_EQ(release->pub_date, c.pub_date);
  }
}

TEST(Release, RefusesWhatIsNotARelease) {
  // Prefix of the errors about the body itself. The error about a platform that is not offered
  // goes without it, as such a release is well formed.
  const std::string invalid = std::string(kInvalidReleaseJson) + ": ";
  struct Case {
    const char* body;
    std::string error;
  };
  // An empty list under `platforms` is an error, although null there counts as absent. A value of
  // the wrong type is refused even where the field is optional, as with `notes` set to 5.
  const Case cases[] = {
      {"", invalid + "the body is not JSON"},
      {"<html>", invalid + "the body is not JSON"},
      {R"(["0.22.13"])", invalid + "the body is not a JSON object"},
      {R"({"url":"u","signature":"s"})", invalid + "no `version` text"},
      {R"({"version":13,"url":"u","signature":"s"})", invalid + "no `version` text"},
      {R"({"version":"0.22","url":"u","signature":"s"})",
       invalid + "`version` 0.22 is not a semantic version: expected MAJOR.MINOR.PATCH"},
      {R"({"version":"1.0.0","notes":5,"url":"u","signature":"s"})", invalid + "`notes` is not text"},
      {R"({"version":"1.0.0","pub_date":"yesterday","url":"u","signature":"s"})",
       invalid + "`pub_date` yesterday is not an RFC 3339 date and time"},
      {R"({"version":"1.0.0","pub_date":5,"url":"u","signature":"s"})", invalid + "`pub_date` is not text"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {R"({"version":"1.0.0","platforms":[]})", invalid + "`platforms` is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})", invalid + "the platform `linux-x86_64` is not an object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})", invalid + "no `url` text"},
      {R"({"version":"1.0.0","url":"u"})", invalid + "no `signature` text"},
  };
  for (const auto& c : cases) {
    auto release = read_release(c.body, "linux-x86_64");
    ASSERT_FALSE(release) << c.body;
    EXPECT_EQ(release.error(), c.error) << c.body;
  }
}

TEST(Release, Rfc3339DatesAreRealDatesAndTimes) {
  // 2000 is a leap year because it divides by 400, and second 60 is allowed for leap seconds.
  // Small `t` and `z` are valid, and the fraction may have one digit or several.
  for (const char* text : {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-02-29T00:00:00.123456+02:00",
                           "2000-02-29T23:59:60-12:30", "1999-12-31T23:59:59.5Z"}) {
    EXPECT_TRUE(is_rfc3339_date_time(text)) << text;
  }
  // 1900 divides by 100 but not by 400, so it has no 29 February. Seconds and an offset are
  // required, a point needs digits after it, the offset needs its colon and an hour below 24, and
  // nothing may follow the end.
  for (const char* text : {"", "2024-05-01", "2024-05-01 12:30:00Z", "2024-05-01T12:30:00", "2024-05-01T12:30Z",
                           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                           "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
                           "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+0200", "2024-05-01T12:30:00+24:00",
                           "24-05-01T12:30:00Z", "2024-05-01T12:30:00Zjunk"}) {
    EXPECT_FALSE(is_rfc3339_date_time(text)) << text;
  }
}

TEST(Release, ContentLengthIsAnUnsignedDecimalOrNothing) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  // The largest value is 2^64 - 1. One more does not fit into 64 bits and must give nothing, since
  // wrapping round would turn it into 0. Blanks around the number are dropped, but one inside it,
  // a sign, an exponent or a hexadecimal prefix makes the value unreadable.
  const Case cases[] = {
      {"300", 300}, {" 0 ", 0}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", {}},
      {"", {}},     {"-1", {}}, {"+1", {}},  {"1e3", {}}, {"0x10", {}}, {"12 34", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_content_length(c.value), c.length) << c.value;
}

TEST(UpdateStateJson, KeysInOrderWithStatusFirst) {
  struct Case {
    UpdateState state;
    const char* json;
  };
  // An unknown total is written as null and stays distinct from a total of 0, which is the length
  // of an empty package.
  const Case cases[] = {
      {UpdateChecking{}, R"({"status":"Checking"})"},
      {UpdateAvailable{"0.22.13"}, R"({"status":"Available","version":"0.22.13"})"},
      {UpdateDownloading{{65536, 1048576}}, R"({"status":"Downloading","progress":{"downloaded":65536,"total":1048576}})"},
      {UpdateDownloading{{100, std::nullopt}}, R"({"status":"Downloading","progress":{"downloaded":100,"total":null}})"},
      {UpdateDownloading{{0, 0}}, R"({"status":"Downloading","progress":{"downloaded":0,"total":0}})"},
      {UpdateReady{}, R"({"status":"Ready"})"},
      {UpdateError{"Failed to download update: x"}, R"({"status":"Error","message":"Failed to download update: x"})"},
      {UpdateNone{}, R"({"status":"NoUpdate"})"},
  };
  // Compares the text and not the parsed values, so the order of keys counts: an object sorted by
  // key would put `message` and `progress` before `status` and fail here.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.state).dump(), c.json);
}

}  // namespace
}  // namespace qvl
