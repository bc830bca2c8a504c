#include "updater/update_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "common/text.h"
#include "files/curl_setup.h"

namespace qvl {

namespace {

constexpr long kPieceBytes = 64 * 1024;
constexpr const char* kHttpsOnly = "https";

struct CurlDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What libcurl's callbacks share for one request. Nothing thrown inside a
// callback leaves it: a failure becomes `refusal` and stops the transfer.
struct Transfer {
  using Clock = std::chrono::steady_clock;
  CURL* easy = nullptr;
  Clock::time_point last_arrival = Clock::now();
  const FetchLimits* limits = nullptr;
  const PieceObserver* on_piece = nullptr;
  std::optional<std::string> content_length;  // of the reply whose headers came last
  bool stopped_for_status = false;
  std::optional<std::string> refusal;
  FetchReply reply;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

long status_of(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string too_large(std::uint64_t limit) {
  return fmt::format("the update is larger than the {} bytes an update may have", limit);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_arrival = Transfer::Clock::now();
  std::string_view line(data, size * count);
  constexpr std::string_view kLengthName = "content-length:";
  if (line.starts_with("HTTP/")) {
    transfer.content_length.reset();  // a new reply: a redirect's length does not count
  } else if (line.size() >= kLengthName.size() &&
             contains_ignoring_ascii_case(line.substr(0, kLengthName.size()), kLengthName)) {
    transfer.content_length = std::string(trimmed(line.substr(kLengthName.size())));
  }
  return size * count;
}

// The first piece of a body: the final reply's headers are all in.
bool accept_reply(Transfer& transfer) {
  transfer.reply.status = status_of(transfer.easy);
  transfer.reply.announced_length =
      transfer.content_length ? read_content_length(*transfer.content_length) : std::nullopt;
  if (!is_success(transfer.reply.status)) {
    transfer.stopped_for_status = true;
    return false;
  }
  const auto& announced = transfer.reply.announced_length;
  if (announced && *announced > transfer.limits->max_body_bytes) {
    transfer.refusal = too_large(transfer.limits->max_body_bytes);
    return false;
  }
  return true;
}

bool accept_piece(Transfer& transfer, std::size_t length) {
  std::uint64_t after = transfer.reply.body.size() + static_cast<std::uint64_t>(length);
  const auto& announced = transfer.reply.announced_length;
  if (announced && after > *announced) {
    transfer.refusal = fmt::format("the update is longer than the {} bytes its reply announced", *announced);
    return false;
  }
  if (after > transfer.limits->max_body_bytes) {
    transfer.refusal = too_large(transfer.limits->max_body_bytes);
    return false;
  }
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_arrival = Transfer::Clock::now();
  std::size_t length = size * count;
  try {
    bool first = transfer.reply.status == 0;
    if (first && !accept_reply(transfer)) return 0;
    if (!accept_piece(transfer, length)) return 0;
    if (*transfer.on_piece) (*transfer.on_piece)(length, transfer.reply.announced_length);
    transfer.reply.body.append(data, length);
  } catch (const std::exception& error) {
    transfer.refusal = error.what();
    return 0;
  }
  return length;
}

// libcurl calls this often while data flows and about once a second while
// nothing does: a transfer that has received nothing for the stall time-out
// ends, however long a moving one takes.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto stall = transfer.limits->stall_timeout;
  if (Transfer::Clock::now() - transfer.last_arrival < stall) return 0;
  transfer.refusal = fmt::format("the transfer stalled: nothing arrived for {} s", stall.count());
  return 1;
}

CURLcode configure(CURL* easy, const FetchRequest& request, const FetchLimits& limits, curl_slist* headers,
                   Transfer& transfer, char* error_buffer) {
  // No total time-out: the stall time-out ends a transfer that hangs.
  CURLcode code = set_shared_request_options(easy, RequestTimeouts{{}, limits.connect_timeout}, error_buffer);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  if (code == CURLE_OK && limits.https_only) code = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kHttpsOnly);
  if (code == CURLE_OK && limits.https_only) code = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kHttpsOnly);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kPieceBytes);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  return code;
}

std::string curl_failure(CURLcode code, const char* error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
}

}  // namespace

std::optional<std::uint64_t> read_content_length(std::string_view value) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

Result<FetchReply> fetch(const FetchRequest& request, const FetchLimits& limits, const PieceObserver& on_piece) {
  if (init_curl_once() != CURLE_OK) return fail("the HTTP client could not be initialised");
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  if (!easy || !headers) return fail("the HTTP client could not be initialised");

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.limits = &limits;
  transfer.on_piece = &on_piece;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (CURLcode code = configure(easy.get(), request, limits, headers.get(), transfer, error_buffer); code != CURLE_OK) {
    return fail(curl_failure(code, error_buffer));
  }
  CURLcode code = curl_easy_perform(easy.get());
  if (transfer.refusal) return fail(*transfer.refusal);
  if (transfer.stopped_for_status) return std::move(transfer.reply);
  if (code != CURLE_OK) return fail(curl_failure(code, error_buffer));
  if (transfer.reply.status == 0) {  // no body came: the headers decide alone
    transfer.reply.status = status_of(easy.get());
    transfer.reply.announced_length =
        transfer.content_length ? read_content_length(*transfer.content_length) : std::nullopt;
  }
  return std::move(transfer.reply);
}

}  // namespace qvl
