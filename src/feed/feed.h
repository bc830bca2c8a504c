// The news-feed fetch (the fetch_rss command's body): GET a feed URL with the
// launcher's two headers through the process-wide client FEED_HTTP_CLIENT and
// return the body, whatever its status, decoded to text by its charset.
// Blocks; runs on an async runtime worker, never on the main thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "feed/feed_client.h"

namespace qvl {

inline constexpr std::chrono::milliseconds kFeedTotalTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kFeedUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr std::string_view kFeedAcceptLanguage = "en";
inline constexpr std::string_view kClientBuildFailure = "Failed to create HTTP client";

Result<std::string> fetch_rss(const std::string& url);

// fetch_rss with its client slot and builder given, so that their failures
// can be tried out: a failed build is reported on standard error and as
// "Failed to create HTTP client: " + the client's error.
Result<std::string> fetch_rss_with(FeedClientSlot& slot, const FeedClientSlot::Builder& build, const std::string& url);

// The process-wide client, built with kFeedTotalTimeout on first use.
Result<FeedHttpClient*> feed_http_client();

// The body as text: charset label from `content_type` (else UTF-8), a label
// that names no encoding means UTF-8, and a byte-order mark overrides both.
std::string decode_feed_body(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace qvl
