#include "manifest/http_get.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <string_view>
#include <mutex>

#include "files/curl_setup.h"
#include "files/http_client.h"
#include "platform/memory.h"

namespace qvl {

namespace {

struct EasyCloser {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCloser {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};

}  // namespace

constexpr long kReceivePieceBytes = 512 * 1024;

// The transfer and what its callbacks have delivered but nobody has read yet.
struct HttpGet::State {
  std::unique_ptr<CURLM, MultiCloser> multi;
  std::unique_ptr<CURL, EasyCloser> easy;  // declared after multi: removed and freed first
  bool attached = false;
  bool head_done = false;
  bool head_has_location = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // One call of libcurl may deliver megabytes before the reader takes any;
  // kept and reused, so they land in pages faulted in once.
  platform::LargeBuffer pending;
  std::size_t pending_read = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::steady_clock::time_point last_data;  // the request's start, then each byte received
};

static bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Called by libcurl for every header line. A blank line ends one head; the
// head counts as final unless it is a redirect that libcurl will follow (a
// 3xx other than 304 that names a Location).
static size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HttpGet::State*>(user);
  state->last_data = std::chrono::steady_clock::now();
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (starts_with_ignoring_case(line, "http/")) {
    state->head_has_location = false;
  } else if (starts_with_ignoring_case(line, "location:")) {
    state->head_has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(state->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    bool followed_redirect = code >= 300 && code < 400 && code != 304 && state->head_has_location;
    if (code >= 200 && !followed_redirect) state->head_done = true;
  }
  return bytes;
}

// Called by libcurl with body bytes; no exception may cross back into C.
static size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HttpGet::State*>(user);
  state->last_data = std::chrono::steady_clock::now();
  size_t bytes = size * count;
  state->head_done = true;
  if (!state->pending.append(data, bytes)) return 0;  // aborts the transfer with a write error
  return bytes;
}

Result<std::unique_ptr<HttpGet>> HttpGet::create(std::chrono::milliseconds connect_timeout,
                                                 std::chrono::milliseconds stall_timeout) {
  init_curl_once();
  auto state = std::make_unique<State>();
  state->multi.reset(curl_multi_init());
  state->easy.reset(curl_easy_init());
  if (!state->multi || !state->easy) return fail("the HTTP client could not be created (libcurl init failed)");
  state->stall_timeout = stall_timeout;
  CURL* easy = state->easy.get();
  RequestTimeouts timeouts{std::chrono::milliseconds(0), connect_timeout};
  if (CURLcode code = set_shared_request_options(easy, timeouts, state->error_buffer); code != CURLE_OK) {
    return fail(fmt::format("the HTTP client could not be created ({})", curl_easy_strerror(code)));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  // Large pieces: a manifest of a hundred megabytes arrives in a few thousand
  // callbacks instead of tens of thousands.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceivePieceBytes);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  return std::unique_ptr<HttpGet>(new HttpGet(std::move(state)));
}

HttpGet::HttpGet(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpGet::~HttpGet() {
  if (state_->attached) curl_multi_remove_handle(state_->multi.get(), state_->easy.get());
}

std::string HttpGet::failure_text() const {
  if (state_->error_buffer[0] != '\0') return state_->error_buffer;
  return curl_easy_strerror(state_->result);
}

bool HttpGet::pump() {
  if (state_->finished) return false;
  int running = 0;
  CURLMcode code = curl_multi_perform(state_->multi.get(), &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(state_->multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) {
      state_->finished = true;
      state_->result = message->data.result;
    }
  }
  if (code != CURLM_OK && !state_->finished) {
    state_->finished = true;
    state_->result = CURLE_RECV_ERROR;
    std::snprintf(state_->error_buffer, sizeof state_->error_buffer, "%s", curl_multi_strerror(code));
  }
  if (!state_->finished && stalled()) {
    state_->finished = true;
    state_->result = CURLE_OPERATION_TIMEDOUT;
    std::snprintf(state_->error_buffer, sizeof state_->error_buffer, "%s",
                  stall_error_text(state_->stall_timeout).c_str());
  }
  if (!state_->finished && running > 0 && state_->pending_read == state_->pending.size()) {
    curl_multi_poll(state_->multi.get(), nullptr, 0, 100, nullptr);
  }
  return true;
}

Result<void> HttpGet::send(const std::string& url) {
  curl_easy_setopt(state_->easy.get(), CURLOPT_URL, url.c_str());
  if (curl_multi_add_handle(state_->multi.get(), state_->easy.get()) != CURLM_OK) {
    return fail("the HTTP client could not start the request");
  }
  state_->attached = true;
  state_->last_data = std::chrono::steady_clock::now();
  while (!state_->head_done && pump()) {
  }
  if (!state_->head_done) {
    if (state_->result == CURLE_OK) return fail("the server sent no response");
    return fail(failure_text());
  }
  curl_easy_getinfo(state_->easy.get(), CURLINFO_RESPONSE_CODE, &status_);
  return success();
}

bool HttpGet::stalled() const {
  return state_->stall_timeout.count() > 0 &&
         std::chrono::steady_clock::now() - state_->last_data >= state_->stall_timeout;
}

std::optional<std::uint64_t> HttpGet::declared_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(state_->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

Result<std::size_t> HttpGet::read(std::span<char> buffer) {
  while (state_->pending_read == state_->pending.size()) {
    state_->pending.clear();
    state_->pending_read = 0;
    if (!pump()) {
      if (state_->result != CURLE_OK) return fail(failure_text());
      return std::size_t{0};
    }
  }
  std::size_t count = std::min(buffer.size(), state_->pending.size() - state_->pending_read);
  std::memcpy(buffer.data(), state_->pending.data() + state_->pending_read, count);
  state_->pending_read += count;
  return count;
}

}  // namespace qvl
