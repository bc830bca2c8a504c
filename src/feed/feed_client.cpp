#include "feed/feed_client.h"

#include <fmt/format.h>

#include <new>

#include "files/curl_setup.h"

namespace qvl {

namespace {


struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

// The body as it arrives, up to the limit.
struct BodySink {
  std::string* body = nullptr;
  bool over_limit = false;
};

// A C callback: nothing may escape it, so a failed allocation (or a body past
// the limit) ends the transfer through libcurl's own write error instead.
size_t append_to_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& sink = *static_cast<BodySink*>(user);
  if (sink.body->size() + size * count > kFeedBodyLimit) {
    sink.over_limit = true;
    return 0;
  }
  try {
    sink.body->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

std::string curl_error_text(CURLcode code, const char* detail) {
  return *detail != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

std::optional<std::string> content_type_of(CURL* easy) {
  curl_header* header = nullptr;
  // Index 0 of the last request: the final response after any redirects.
  if (curl_easy_header(easy, "Content-Type", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
  return std::string(header->value);
}

}  // namespace

Result<std::unique_ptr<FeedHttpClient>> FeedHttpClient::build(std::chrono::milliseconds total_timeout) {
  std::unique_ptr<FeedHttpClient> client(new FeedHttpClient(total_timeout));
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) return fail(curl_easy_strerror(code));
  client->global_initialised_ = true;
  if (auto shared = client->share_caches(); !shared) return std::move(shared).take_error();
  return client;
}

FeedHttpClient::~FeedHttpClient() {
  share_.reset();
  if (global_initialised_) curl_global_cleanup();
}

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
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("could not create a request");
  HeaderList header_list;
  for (const std::string& header : headers) {
    curl_slist* grown = curl_slist_append(header_list.get(), header.c_str());
    if (!grown) return fail("out of memory");
    header_list.release();
    header_list.reset(grown);
  }

  HttpResponse response;
  char error_detail[CURL_ERROR_SIZE] = "";
  CURL* h = easy.get();
  // The URL comes from the page: the shared options keep it to http and
  // https, so it cannot read local files (file:) or reach other services
  // through a redirect.
  if (CURLcode code = set_shared_request_options(h, RequestTimeouts{total_timeout_, {}}, error_detail); code != CURLE_OK) {
    return fail(curl_easy_strerror(code));
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  BodySink sink{&response.body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_to_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    if (sink.over_limit) return fail(fmt::format("The news feed is larger than {} MiB", kFeedBodyLimit >> 20));
    return fail(curl_error_text(code, error_detail));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.content_type = content_type_of(h);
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
