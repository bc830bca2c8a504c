#include "feed/feed_client.h"

#include <fmt/format.h>

#include "files/http_transport.h"

namespace qvl {

namespace {

// The body as it arrives, up to the limit. A failed allocation ends the
// transfer through libcurl's own write error.
class FeedBody final : public HttpReplyReceiver {
 public:
  bool on_body_piece(std::string_view piece) override {
    if (!body.fits(piece.size())) {
      over_limit = true;
      return false;
    }
    body.append(piece);
    return true;
  }

  BoundedBody body{kFeedBodyLimit};
  bool over_limit = false;
};

std::string setup_error_text(const HttpSetupError& error) {
  switch (error.fault) {
    case HttpSetupFault::NoHandle: return "could not create a request";
    case HttpSetupFault::NoHeaderList: return "out of memory";
    case HttpSetupFault::OptionRefused: break;
  }
  return curl_easy_strerror(error.code);
}

}  // namespace

Result<std::unique_ptr<FeedHttpClient>> FeedHttpClient::build(std::chrono::milliseconds total_timeout) {
  std::unique_ptr<FeedHttpClient> client(new FeedHttpClient(total_timeout));
  if (CURLcode code = init_curl_once(); code != CURLE_OK) return fail(curl_easy_strerror(code));
  if (auto shared = client->share_caches(); !shared) return std::move(shared).take_error();
  return client;
}

FeedHttpClient::~FeedHttpClient() = default;

Result<void> FeedHttpClient::share_caches() {
  share_.reset(curl_share_init());
  if (!share_) return fail("could not create the shared connection cache");
  CURLSH* share = share_.get();
  // The locks go in before anything is shared.
  CURLSHcode code = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &FeedHttpClient::lock_shared);
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &FeedHttpClient::unlock_shared);
  if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  for (curl_lock_data data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    if (code == CURLSHE_OK) code = curl_share_setopt(share, CURLSHOPT_SHARE, data);
  }
  if (code != CURLSHE_OK) return fail(curl_share_strerror(code));
  return success();
}

void FeedHttpClient::lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<FeedHttpClient*>(self)->locks_[data].lock();
}

void FeedHttpClient::unlock_shared(CURL*, curl_lock_data data, void* self) {
  static_cast<FeedHttpClient*>(self)->locks_[data].unlock();
}

Result<HttpResponse> FeedHttpClient::get(const std::string& url, const std::vector<std::string>& headers) const {
  // libcurl reads the URL up to its first NUL; refuse rather than fetch a
  // different address than the one asked for.
  if (url.find('\0') != std::string::npos) return fail("URL contains a NUL character");
  // The URL comes from the page: the transport keeps it to http and https, so
  // it cannot read local files (file:) or reach other services through a
  // redirect.
  HttpTransportOptions settings;
  settings.total_timeout = total_timeout_;
  settings.headers = headers;
  settings.share = share_.get();
  auto created = HttpTransport::create(settings);
  if (!created.transport) return fail(setup_error_text(created.error));
  HttpTransport& transport = *created.transport;

  FeedBody sink;
  transport.begin(url, sink);
  if (CURLcode code = transport.perform(); code != CURLE_OK) {
    if (sink.over_limit) return fail(fmt::format("The news feed is larger than {} MiB", kFeedBodyLimit >> 20));
    return fail(transport.failure_text(code));
  }
  HttpResponse response;
  response.status = transport.status();
  response.content_type = transport.final_header("Content-Type");
  response.body = sink.body.take();
  return response;
}

Result<FeedHttpClient*> FeedClientSlot::get_or_build(const Builder& build) {
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto built = build();
    if (!built) return std::move(built).take_error();
    client_ = std::move(*built);
  }
  return client_.get();
}

}  // namespace qvl
