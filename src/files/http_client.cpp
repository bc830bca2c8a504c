#include "files/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "files/curl_setup.h"

namespace qvl {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

using Clock = std::chrono::steady_clock;

// How often a request in progress looks at the abandon flag, the reader's
// wish to go on and the stall limit while no data flows.
constexpr std::chrono::milliseconds kWatchInterval{50};

// State of one request, reached by libcurl's callbacks through their user
// pointer. Nothing thrown inside a callback may leave it.
struct Transfer {
  const HttpBodyReader* reader = nullptr;
  const std::atomic<bool>* abandon = nullptr;
  CURL* handle = nullptr;
  Clock::time_point last_data = Clock::now();  // the start, then each byte received
  bool headers_done = false;
  bool block_has_location = false;
  bool stopped_reading = false;
  bool was_abandoned = false;
  bool stalled = false;
  std::string callback_error;
};

bool abandon_requested(const Transfer& transfer) {
  return transfer.abandon != nullptr && transfer.abandon->load();
}

long response_code(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Reports the final reply's headers once; redirects and interim replies are
// followed by libcurl and are not the final reply.
void finish_header_block(Transfer& transfer) {
  long status = response_code(transfer.handle);
  bool interim = status < 200 || (status >= 300 && status < 400 && transfer.block_has_location);
  transfer.block_has_location = false;
  if (interim || transfer.headers_done) return;
  transfer.headers_done = true;
  curl_off_t declared = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (transfer.reader->on_headers) {
    transfer.reader->on_headers(declared > 0 ? static_cast<std::uint64_t>(declared) : 0, status);
  }
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_data = Clock::now();
  std::string_view line(data, size * count);
  try {
    if (line == "\r\n" || line == "\n") {
      finish_header_block(transfer);
    } else if (starts_with_ignoring_case(line, "location:")) {
      transfer.block_has_location = true;
    }
  } catch (const std::exception& error) {
    transfer.callback_error = error.what();
    return 0;
  }
  return size * count;
}

size_t on_body_block(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_data = Clock::now();
  try {
    if (!transfer.headers_done) finish_header_block(transfer);
    if (abandon_requested(transfer)) {
      transfer.was_abandoned = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const HttpBodyReader& reader = *transfer.reader;
    if (reader.keep_reading && !reader.keep_reading()) {
      transfer.stopped_reading = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (reader.on_block) reader.on_block(std::string_view(data, size * count));
  } catch (const std::exception& error) {
    transfer.callback_error = error.what();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// Between bursts of data: whether the request must end now although libcurl
// would wait on (abandoned, no longer wanted, or stalled for too long).
bool must_stop_waiting(Transfer& transfer, std::chrono::milliseconds stall_timeout) {
  if (abandon_requested(transfer)) {
    transfer.was_abandoned = true;
    return true;
  }
  try {
    const HttpBodyReader& reader = *transfer.reader;
    if (transfer.headers_done && reader.keep_reading && !reader.keep_reading()) {
      transfer.stopped_reading = true;
      return true;
    }
  } catch (const std::exception& error) {
    transfer.callback_error = error.what();
    return true;
  }
  if (stall_timeout.count() > 0 && Clock::now() - transfer.last_data >= stall_timeout) {
    transfer.stalled = true;
    return true;
  }
  return false;
}

}  // namespace

struct HttpClient::State {
  MultiHandle multi;  // holds the connections kept between requests
  CurlHandle handle;  // declared after multi: freed first
  HttpClientOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  init_curl_once();
  MultiHandle multi(curl_multi_init());
  CurlHandle handle(curl_easy_init());
  if (!multi || !handle) return fail("libcurl could not create a transfer handle");
  auto state = std::make_unique<State>();
  state->options = options;
  CURL* h = handle.get();
  RequestTimeouts timeouts{std::chrono::milliseconds(0), options.connect_timeout};
  bool set_ok = set_shared_request_options(h, timeouts, state->error_buffer) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpReadBlockBytes)) == CURLE_OK;
  if (!set_ok) return fail("libcurl refused the client settings");
  state->multi = std::move(multi);
  state->handle = std::move(handle);
  return HttpClient(std::move(state));
}

bool HttpClient::abandoned() const {
  return state_->options.abandon != nullptr && state_->options.abandon->load();
}

namespace {

// Runs the transfer of `easy` on `multi` until it ends or must stop waiting;
// the transfer's result code (CURLE_ABORTED_BY_CALLBACK when it was stopped).
CURLcode run_transfer(CURLM* multi, CURL* easy, Transfer& transfer, std::chrono::milliseconds stall_timeout) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (code != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (must_stop_waiting(transfer, stall_timeout)) break;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kWatchInterval.count()), nullptr);
  }
  curl_multi_remove_handle(multi, easy);  // a transfer stopped midway closes its connection
  return result;
}

}  // namespace

HttpExchange HttpClient::get(const std::string& url, const HttpBodyReader& reader) {
  CURL* h = state_->handle.get();
  Transfer transfer;
  transfer.reader = &reader;
  transfer.abandon = state_->options.abandon;
  transfer.handle = h;
  state_->error_buffer[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_block);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = run_transfer(state_->multi.get(), h, transfer, state_->options.stall_timeout);
  if (code == CURLE_OK && !transfer.headers_done) finish_header_block(transfer);

  HttpExchange exchange;
  exchange.status = transfer.headers_done ? response_code(h) : 0;
  if (transfer.was_abandoned) {
    exchange.end = HttpEnd::Abandoned;
    exchange.error = "the transfer was abandoned";
  } else if (transfer.stopped_reading) {
    exchange.end = HttpEnd::StoppedReading;
  } else if (code != CURLE_OK) {
    exchange.end = transfer.headers_done ? HttpEnd::ReadFailed : HttpEnd::SendFailed;
    if (!transfer.callback_error.empty()) {
      exchange.error = transfer.callback_error;
    } else if (transfer.stalled) {
      exchange.error = stall_error_text(state_->options.stall_timeout);
    } else if (state_->error_buffer[0] != '\0') {
      exchange.error = fmt::format("{}: {}", curl_easy_strerror(code), state_->error_buffer);
    } else {
      exchange.error = curl_easy_strerror(code);
    }
  }
  return exchange;
}

std::string stall_error_text(std::chrono::milliseconds stall_timeout) {
  auto ms = stall_timeout.count();
  if (ms % 1000 == 0) return fmt::format("Transfer stalled: no data received for {} s", ms / 1000);
  return fmt::format("Transfer stalled: no data received for {} ms", ms);
}

std::string http_status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace qvl
