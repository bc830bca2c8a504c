/*
 * Holds libcurl's process-wide start-up and the options common to the launcher's requests. Setting
 * options is a chain in which the first refusal skips all the later ones, so a handle that gets an
 * error back is only partly configured.
 */
#include "files/curl_setup.h"

#include <mutex>

namespace qvl {

namespace {

constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;

}  // namespace

CURLcode init_curl_once() {
  // call_once makes concurrent callers wait until `result` is written. A failed start-up is kept
  // too: later calls return the same code without trying again.
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

CURLcode set_shared_request_options(CURL* easy, const RequestTimeouts& timeouts, char* error_buffer) {
  // libcurl keeps this pointer, so the buffer must outlive the handle's use of it.
  CURLcode code = curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  if (code == CURLE_OK) {
    code = curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  }
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  return code;
}

}  // namespace qvl
