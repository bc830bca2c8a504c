// What the update feed speaks: the endpoint with its placeholders filled in,
// which addresses the updater may fetch from, and the release JSON the feed
// answers with. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/semantic_version.h"

namespace qvl {

inline constexpr const char* kInvalidReleaseJson = "Could not fetch a valid release JSON from the remote";

// The newest release as the feed describes it, for this platform.
struct Release {
  std::string version;  // as the feed gave it, without a leading "v"
  SemanticVersion semantic_version;
  std::string download_url;
  std::string signature;  // base64 of a minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
};

// `endpoint` with "{{current_version}}" replaced by `current_version`
// percent-encoded ("+" too), and "{{target}}" and "{{arch}}" by theirs; the
// braces may also stand percent-encoded (%7B%7B ... %7D%7D).
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target,
                          std::string_view arch);

// https anywhere; plain http only to a loopback host and only when
// `allow_loopback_http`. The error names the refused address.
Result<void> check_fetch_address(std::string_view url, bool allow_loopback_http);

// Reads a success reply's body. `platform_key` ("linux-x86_64") picks the
// entry of "platforms"; without "platforms" the top-level "url" and
// "signature" are used.
Result<Release> read_release(std::string_view body, std::string_view platform_key);

// A date and time as RFC 3339 writes it: 2024-05-01T12:30:00Z,
// 2024-05-01t12:30:00.25+02:00, with real calendar days and times.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace qvl
