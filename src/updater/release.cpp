/*
 * Fills in the update endpoint, decides which addresses may be fetched, and turns the feed's JSON
 * into a Release. The three jobs share no state. Reading a release goes through version, notes,
 * date and download in turn, and the first part that fails ends it with an error, so a caller gets
 * either a complete Release or none. Characters are compared as plain ASCII, so the locale plays
 * no part.
 */
#include "updater/release.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>

#include "common/json.h"

namespace qvl {

namespace {

// The `count` decimal digits at `at` of `text`, as a number.
bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // Text that is too short fails here with `value` untouched, so callers may read `value` only
  // after a true result. Signs and spaces fail in the loop.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte above 127 formats as two hex digits and not as a negative number.
  // "1.0.0+5" becomes "1.0.0%2B5".
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only `text` is folded; `lower` must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The length of the brace pair at the start of `text` ("{{" or "%7B%7B" for
// an opening pair), or 0.
std::size_t brace_pair_at(std::string_view text, char brace, std::string_view encoded) {
  if (text.size() >= 2 && text[0] == brace && text[1] == brace) return 2;
  // `encoded` is a single brace such as "%7b", matched twice. A plain brace next to an encoded one
  // is not a pair.
  if (text.size() >= 6 && equals_ignoring_case(text.substr(0, 3), encoded) &&
      equals_ignoring_case(text.substr(3, 3), encoded)) {
    return 6;
  }
  return 0;
}

// 127.0.0.0/8 written as four decimal parts, "localhost" and [::1].
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  for (std::string_view rest = host;; ++parts) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    int value = 0;
    if (part.empty() || part.size() > 3 || !digits_at(part, 0, part.size(), value) || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 3;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // A part the URL does not have is an error to curl and becomes an empty optional here. On
  // success the text belongs to the caller and must go back through curl_free.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// ---- release JSON ----

Error invalid_release(std::string_view detail) { return fail(fmt::format("{}: {}", kInvalidReleaseJson, detail)); }

std::optional<std::string> string_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A key that may be absent or null, and is text otherwise.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid_release(fmt::format("`{}` is not text", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<void> read_version(const Json& release, Release& out) {
  auto text = string_field(release, "version");
  // Reached also when `version` is present but not text, since string_field treats both cases
  // alike.
  if (!text) text = string_field(release, "name");
  if (!text) return invalid_release("no `version` text");
  std::string_view version(*text);
  // Just one lower-case "v" is dropped: "v1.2.3" is stored as "1.2.3", while the error below
  // quotes the text as it came.
  if (version.starts_with('v')) version.remove_prefix(1);
  auto parsed = read_semantic_version(version);
  if (!parsed) return invalid_release(fmt::format("`version` {} is not a semantic version: {}", *text, parsed.error()));
  out.version = std::string(version);
  out.semantic_version = std::move(*parsed);
  return success();
}

Result<void> read_download(const Json& release, std::string_view platform_key, Release& out) {
  const Json* source = &release;
  auto platforms = release.find("platforms");
  // A null `platforms` counts as absent. Once it is an object, a missing platform is an error and
  // the top-level fields are not tried.
  if (platforms != release.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid_release("`platforms` is not an object");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end()) {
      return fail(fmt::format("the platform `{}` was not found on the response `platforms` object", platform_key));
    }
    if (!entry->is_object()) return invalid_release(fmt::format("the platform `{}` is not an object", platform_key));
    source = &*entry;
  }
  auto url = string_field(*source, "url");
  auto signature = string_field(*source, "signature");
  if (!url) return invalid_release("no `url` text");
  if (!signature) return invalid_release("no `signature` text");
  out.download_url = std::move(*url);
  out.signature = std::move(*signature);
  return success();
}

// ---- RFC 3339 ----

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, because it indexes the table; is_full_date tests that before it calls
// this.
int days_in_month(int year, int month) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

bool is_full_date(std::string_view text) {
  int year, month, day;
  return text.size() == 10 && digits_at(text, 0, 4, year) && text[4] == '-' && digits_at(text, 5, 2, month) &&
         text[7] == '-' && digits_at(text, 8, 2, day) && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

// HH:MM:SS[.frac], then Z or +HH:MM / -HH:MM. A leap second (:60) is taken
// as written; which minutes may carry one is not known here.
bool is_full_time(std::string_view text) {
  int hour, minute, second;
  // The length test comes before the first separator is read, and asking for more than 8
  // characters also guarantees the one read at position 8 below.
  if (!(digits_at(text, 0, 2, hour) && text.size() > 8 && text[2] == ':' && digits_at(text, 3, 2, minute) &&
        text[5] == ':' && digits_at(text, 6, 2, second) && hour <= 23 && minute <= 59 && second <= 60)) {
    return false;
  }
  std::size_t at = 8;
  if (text[at] == '.') {
    std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A dot needs at least one digit after it, so "12:30:00.Z" is refused.
    if (at == first) return false;
  }
  std::string_view offset = text.substr(at);
  if (offset == "Z" || offset == "z") return true;
  int offset_hour, offset_minute;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits_at(offset, 1, 2, offset_hour) &&
         offset[3] == ':' && digits_at(offset, 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                          std::string_view arch) {
  // Only the version is encoded here; `target` and `arch` go in exactly as given.
  const std::string encoded_version = percent_encode(current_version);
  const std::array<std::pair<std::string_view, std::string_view>, 3> placeholders = {{
      {"current_version", encoded_version},
      {"target", target},
      {"arch", arch},
  }};
  std::string out;
  std::size_t at = 0;
  while (at < endpoint.size()) {
    std::string_view rest = endpoint.substr(at);
    bool replaced = false;
    if (std::size_t open = brace_pair_at(rest, '{', "%7b")) {
      for (const auto& [name, value] : placeholders) {
        if (!rest.substr(open).starts_with(name)) continue;
        // The closing pair is matched on its own, so it may be written differently from the
        // opening one: "{{target%7D%7D" is replaced too.
        if (std::size_t close = brace_pair_at(rest.substr(open + name.size()), '}', "%7d")) {
          out += value;
          // Moves past the placeholder in the endpoint, so an inserted value is never searched for
          // placeholders itself.
          at += open + name.size() + close;
          replaced = true;
          break;
        }
      }
    }
    // An unknown name or unclosed pair is copied one character at a time. In "{{{arch}}" the first
    // brace is copied and the placeholder is then found at the second.
    if (!replaced) out.push_back(endpoint[at++]);
  }
  return out;
}

Result<void> check_fetch_address(std::string_view url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  std::string text(url);
  // With no flags set, curl guesses no scheme, so an address without one is refused as invalid.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("`{}` is not a valid URL", url));
  }
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (scheme == "https") return success();
  if (scheme == "http" && allow_loopback_http && host && is_loopback_host(*host)) return success();
  return fail(fmt::format("the updater fetches only over https, not from `{}`", url));
}

Result<Release> read_release(std::string_view body, std::string_view platform_key) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which must be
  // tested before anything else is read.
  Json release = Json::parse(body, nullptr, false);
  if (release.is_discarded()) return invalid_release("the body is not JSON");
  if (!release.is_object()) return invalid_release("the body is not a JSON object");
  Release out;
  if (auto read = read_version(release, out); !read) return std::move(read).take_error();
  auto notes = optional_text(release, "notes");
  if (!notes) return std::move(notes).take_error();
  out.notes = std::move(*notes);
  auto pub_date = optional_text(release, "pub_date");
  if (!pub_date) return std::move(pub_date).take_error();
  // The date is only checked and then kept as the feed's own text. An absent or null one passes.
  if (*pub_date && !is_rfc3339_date_time(**pub_date)) {
    return invalid_release(fmt::format("`pub_date` {} is not an RFC 3339 date and time", **pub_date));
  }
  out.pub_date = std::move(*pub_date);
  if (auto read = read_download(release, platform_key, out); !read) return std::move(read).take_error();
  return out;
}

bool is_rfc3339_date_time(std::string_view text) {
  // The shortest form is 10 characters of date, the "T", 8 of time and a "Z", 20 in all; testing
  // that first also makes position 10 readable.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return false;
  return is_full_date(text.substr(0, 10)) && is_full_time(text.substr(11));
}

}  // namespace qvl
