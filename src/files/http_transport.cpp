/*
 * Runs one GET at a time on libcurl and sorts what comes back, so that a receiver gets the final
 * reply's head and then its body pieces. create() hands out a transport only once its options are
 * accepted; begin() clears the previous request's state, and the transfer then runs in perform()
 * or through attach(), step(), wait_for_data() and detach(). Meanwhile libcurl calls the static
 * header and body callbacks, which find the transport through their user pointer, restart the idle
 * clock and share the flags that tell whether the final head has been reported.
 */
#include "files/http_transport.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "common/text.h"

namespace qvl {

namespace {

// Addresses come from outside (the page, a feed, a manifest): no file: or
// other schemes, before a redirect or after it.
constexpr const char* kWebProtocols = "http,https";
constexpr const char* kHttpsOnly = "https";
constexpr long kMaxRedirects = 10;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size test comes first, and the slice is as long as the prefix, so "contains" can only mean
  // "equals" here: "Location: /a" is compared by its first 9 characters.
  return text.size() >= prefix.size() && contains_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_redirect(long status) { return status >= 300 && status < 400; }

}  // namespace

CURLcode init_curl_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Threads that arrive during the first call wait in call_once, so none reads the result before
  // it is written. A failure is kept too: the set-up is not tried again.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

HttpTransport::Created HttpTransport::create(const HttpTransportOptions& options) {
  Created created;
  if (CURLcode code = init_curl_once(); code != CURLE_OK) {
    created.error = {HttpSetupFault::NoHandle, code, curl_easy_strerror(code)};
    return created;
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<HttpTransport> transport(new HttpTransport());
  transport->easy_.reset(curl_easy_init());
  if (options.run_step_by_step) transport->multi_.reset(curl_multi_init());
  // The error returned here is the default one: NoHandle with CURLE_FAILED_INIT and no detail.
  if (!transport->easy_ || (options.run_step_by_step && !transport->multi_)) return created;
  for (const std::string& header : options.headers) {
    // On failure the append returns null and leaves the old list alone, still owned by
    // header_list_. On success it usually returns the same head pointer, so ownership is released
    // before the reset; otherwise reset() would free the list it is about to hold.
    curl_slist* grown = curl_slist_append(transport->header_list_.get(), header.c_str());
    if (!grown) {
      created.error = {HttpSetupFault::NoHeaderList, CURLE_OUT_OF_MEMORY, {}};
      return created;
    }
    (void)transport->header_list_.release();
    transport->header_list_.reset(grown);
  }
  if (CURLcode code = transport->configure(options); code != CURLE_OK) {
    created.error = {HttpSetupFault::OptionRefused, code, transport->failure_text(code)};
    return created;
  }
  // Only the pointer moves. The object stays at the address that configure() gave libcurl for its
  // callbacks and error buffer, which is also why the class cannot be copied.
  created.transport = std::move(transport);
  return created;
}

// The easy handle has to leave the multi handle before the members are destroyed and either one is
// cleaned up.
HttpTransport::~HttpTransport() { detach(); }

// No signals (requests run on worker threads), redirects followed up to ten
// times unless the caller follows them, and the caller's time limits,
// headers and receive size.
CURLcode HttpTransport::configure(const HttpTransportOptions& options) {
  CURL* easy = easy_.get();
  const char* protocols = options.https_only ? kHttpsOnly : kWebProtocols;
  // Set first, so that a later refusal can leave its detail in the buffer for failure_text(). Each
  // further option is set only while the code is still CURLE_OK, so the code returned is that of
  // the first refusal.
  CURLcode code = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) {
    // curl_easy_setopt is variadic and reads a long here; the cast matters because count() may
    // have a wider type.
    code = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (code == CURLE_OK) {
    code = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  // Remembered because end_of_head() must know whether libcurl will go on past a redirect or hand
  // it over as the final reply.
  follow_redirects_ = options.follow_redirects;
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // libcurl keeps the pointer and does not copy the list, so header_list_ has to live as long as
  // requests are made with this handle.
  if (code == CURLE_OK && header_list_) code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_.get());
  if (code == CURLE_OK && !options.user_agent.empty()) {
    code = curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (code == CURLE_OK && options.share) code = curl_easy_setopt(easy, CURLOPT_SHARE, options.share);
  if (code == CURLE_OK && options.receive_piece_bytes > 0) {
    code = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, options.receive_piece_bytes);
  }
  if (code == CURLE_OK && options.progress_stall_timeout) {
    progress_stall_timeout_ = options.progress_stall_timeout;
    // Progress callbacks are off by default in libcurl; without this option on_progress() would
    // not be called and the stall limit would have no effect.
    code = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpTransport::on_progress);
    if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  }
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransport::on_header_line);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransport::on_body_piece);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  return code;
}

CURLcode HttpTransport::begin(const std::string& url, HttpReplyReceiver& receiver) {
  // Only the address is kept: the receiver must outlive the transfer.
  receiver_ = &receiver;
  error_buffer_[0] = '\0';
  // The idle clock starts here, so time spent on connecting and waiting for the first header line
  // counts as idle.
  last_data_ = Clock::now();
  at_head_start_ = true;
  head_has_location_ = false;
  final_head_in_ = false;
  content_length_field_.reset();
  stalled_ = false;
  callback_error_.clear();
  CURLcode code = curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_.get(), CURLOPT_HTTPGET, 1L);
  return code;
}

CURLcode HttpTransport::perform() { return curl_easy_perform(easy_.get()); }

bool HttpTransport::attach() {
  // multi_ exists only when the transport was created with run_step_by_step; without it the answer
  // is false and nothing is attached.
  if (!multi_ || curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) return false;
  attached_ = true;
  return true;
}

HttpStep HttpTransport::step() {
  HttpStep step;
  int running = 0;
  step.multi_code = curl_multi_perform(multi_.get(), &running);
  step.running = running > 0;
  int queued = 0;
  // The queue is read until it is empty. The result is copied out at once, since a message does
  // not outlive the handle's removal; `finished` stays empty as long as the transfer has not
  // ended.
  while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) step.finished = message->data.result;
  }
  return step;
}

void HttpTransport::wait_for_data(std::chrono::milliseconds limit) {
  // Returns early when there is activity on the connection, so `limit` is the longest wait, not a
  // fixed pause.
  curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(limit.count()), nullptr);
}

void HttpTransport::detach() {
  // Makes a second call harmless, such as the destructor's after an explicit detach().
  if (!attached_) return;
  curl_multi_remove_handle(multi_.get(), easy_.get());
  attached_ = false;
}

long HttpTransport::status() const {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<std::uint64_t> HttpTransport::declared_length() const {
  curl_off_t length = -1;
  // libcurl reports -1 for an unknown length, which becomes nullopt; a declared length of 0 stays
  // 0, so the two can be told apart.
  if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::optional<std::string> HttpTransport::final_header(const char* name) const {
  curl_header* header = nullptr;
  // Index 0 of the last request: the final response after any redirects.
  if (curl_easy_header(easy_.get(), name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
  // Copied because the header's storage belongs to the easy handle and is reused by later
  // requests.
  return std::string(header->value);
}

std::optional<std::string> HttpTransport::redirect_url() const {
  char* url = nullptr;
  // libcurl can answer CURLE_OK and still leave the pointer null when there is no redirect, hence
  // both tests.
  if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &url) != CURLE_OK || !url) return std::nullopt;
  return std::string(url);
}

bool HttpTransport::idle_at_least(std::chrono::milliseconds limit) const { return Clock::now() - last_data_ >= limit; }

void HttpTransport::set_error_detail(std::string_view text) {
  // A string_view need not end in a null byte, so its length is passed as the precision. Text too
  // long for the buffer is cut and still terminated.
  std::snprintf(error_buffer_, sizeof error_buffer_, "%.*s", static_cast<int>(text.size()), text.data());
}

std::string HttpTransport::failure_text(CURLcode code) const {
  if (error_buffer_[0] != '\0') return error_buffer_;
  return curl_easy_strerror(code);
}

// A blank line ends a head. It is final unless it is interim (1xx) or a
// redirect that libcurl follows (a 3xx naming a Location: libcurl follows a
// 304 that names one too).
bool HttpTransport::end_of_head() {
  // With following on, a 302 that names a Location is not final, while a 302 without one is, as
  // libcurl has nowhere to go. A 100 is not final in either case.
  long code = status();
  bool followed = follow_redirects_ && is_redirect(code) && head_has_location_;
  at_head_start_ = true;
  head_has_location_ = false;
  return code >= 200 && !followed;
}

bool HttpTransport::take_header_line(std::string_view line) {
  if (final_head_in_) return false;  // trailers
  if (at_head_start_) {  // a status line: a new reply, whose lines alone count
    at_head_start_ = false;
    head_has_location_ = false;
    // Drops the length of an earlier reply: after a 301 with a length and a 200 without one, the
    // field is empty.
    content_length_field_.reset();
  }
  // libcurl passes each header line with its line ending, so a blank line is the ending alone.
  if (line == "\r\n" || line == "\n") {
    final_head_in_ = end_of_head();
    return final_head_in_;
  }
  if (starts_with_ignoring_case(line, "location:")) {
    head_has_location_ = true;
  } else if (starts_with_ignoring_case(line, "content-length:")) {
    // Kept unparsed: "Content-Length: 42" gives " 42" with the leading space and the line ending
    // still on it. If the line is repeated, the last one wins.
    content_length_field_ = std::string(line.substr(std::string_view("content-length:").size()));
  }
  return false;
}

bool HttpTransport::report_final_head() {
  // Set before the call, so the receiver already sees final_head_in() as true and the head is not
  // reported again, even if the receiver throws.
  final_head_in_ = true;
  return receiver_->on_final_head();
}

void HttpTransport::complete_head_if_missing() {
  // Meant for after the transfer, outside receive(): an exception from the receiver goes straight
  // to the caller here. A status of 0, when no reply came, reports nothing.
  if (!final_head_in_ && status() >= 200) report_final_head();
}

// Data arrived: runs `take` on it, whose false (or exception, kept as the
// callback error rather than crossing into libcurl) ends the transfer.
template <class Take>
size_t HttpTransport::receive(std::string_view data, Take take) {
  // Header lines count as data too, and the clock restarts before `take` runs, so time spent in
  // the receiver counts towards the next idle span.
  last_data_ = Clock::now();
  try {
    // A count other than the one delivered makes libcurl end the transfer with a write error.
    if (!take()) return 0;
  } catch (const std::exception& error) {
    callback_error_ = error.what();
    return 0;
  }
  return data.size();
}

size_t HttpTransport::on_header_line(char* data, size_t size, size_t count, void* self) {
  auto& transport = *static_cast<HttpTransport*>(self);
  std::string_view line(data, size * count);
  return transport.receive(line, [&] {
    // A line that does not complete the final head is accepted without asking the receiver; the
    // one that does lets the receiver decide whether to go on.
    return !transport.take_header_line(line) || transport.receiver_->on_final_head();
  });
}

size_t HttpTransport::on_body_piece(char* data, size_t size, size_t count, void* self) {
  auto& transport = *static_cast<HttpTransport*>(self);
  std::string_view piece(data, size * count);
  return transport.receive(piece, [&] {
    // Body bytes come only from the reply libcurl keeps: its head is final.
    if (!transport.final_head_in_ && !transport.report_final_head()) return false;
    return transport.receiver_->on_body_piece(piece);
  });
}

int HttpTransport::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transport = *static_cast<HttpTransport*>(self);
  if (!transport.idle_at_least(*transport.progress_stall_timeout_)) return 0;
  // A nonzero return makes libcurl abort the transfer; this flag lets the caller tell a stall from
  // other failures.
  transport.stalled_ = true;
  return 1;
}

bool is_success_status(long status) { return status >= 200 && status <= 299; }

std::string stall_error_text(std::chrono::milliseconds stall_timeout) {
  auto ms = stall_timeout.count();
  // Whole seconds are shown as such: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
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
  // Codes outside the table keep their number: 599 gives "599 <unknown status code>".
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace qvl
