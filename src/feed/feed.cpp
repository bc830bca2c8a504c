/*
 * Turns a feed URL into text in three stages: the slot supplies a client, the client makes the
 * GET, and the reply's bytes are decoded using its Content-Type. The first two can fail and end
 * the fetch early; decoding has no error path.
 */
#include "feed/feed.h"

#include <fmt/format.h>


#include "common/console.h"
#include "feed/encoding.h"

namespace qvl {

namespace {

FeedClientSlot FEED_HTTP_CLIENT;

Result<std::unique_ptr<FeedHttpClient>> build_feed_client() { return FeedHttpClient::build(kFeedTotalTimeout); }

std::vector<std::string> feed_request_headers() {
  return {fmt::format("User-Agent: {}", kFeedUserAgent), fmt::format("Accept-Language: {}", kFeedAcceptLanguage)};
}

}  // namespace

std::string decode_feed_body(std::string_view body, const std::optional<std::string>& content_type) {
  const Encoding* encoding = nullptr;
  if (content_type) {
    // No header, no charset parameter or an unknown label all leave `encoding` null.
    if (auto label = charset_of_content_type(*content_type)) encoding = encoding_for_label(*label);
  }
  return decode_text(body, encoding ? *encoding : utf8_encoding());
}

Result<std::string> fetch_rss_with(FeedClientSlot& slot, const FeedClientSlot::Builder& build, const std::string& url) {
  auto client = slot.get_or_build(build);
  if (!client) {
    std::string text = fmt::format("{}: {}", kClientBuildFailure, client.error());
    // Printed before the return moves `text` away.
    console::err(text);
    return fail(std::move(text));
  }
  auto response = (*client)->get(url, feed_request_headers());
  if (!response) return std::move(response).take_error();
  return decode_feed_body(response->body, response->content_type);
}

Result<std::string> fetch_rss(const std::string& url) { return fetch_rss_with(FEED_HTTP_CLIENT, build_feed_client, url); }

// The slot keeps ownership: callers borrow the pointer and must not delete it.
Result<FeedHttpClient*> feed_http_client() { return FEED_HTTP_CLIENT.get_or_build(build_feed_client); }

}  // namespace qvl
