// What every HTTP request of the launcher sets up the same way on libcurl,
// whichever client makes it (bundle downloads, the manifest, the news feed).
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace qvl {

// Initialises libcurl's global state once per process, before the first
// handle; later calls return the first call's result.
CURLcode init_curl_once();

// The time limits libcurl applies to one request; zero leaves one unset. A
// limit on stalls (no data for a while) is each client's own, as libcurl's
// counts whole seconds only.
struct RequestTimeouts {
  std::chrono::milliseconds total{0};    // from the start to the last body byte
  std::chrono::milliseconds connect{0};  // until the connection stands (TLS included)
};

// On `easy`: no signals (requests run on worker threads), the time limits,
// redirects followed up to ten times, only http and https before and after a
// redirect (addresses come from outside: no file: or other schemes), and
// libcurl's error detail into `error_buffer` (CURL_ERROR_SIZE bytes). Returns
// the first option libcurl refused, or CURLE_OK.
CURLcode set_shared_request_options(CURL* easy, const RequestTimeouts& timeouts, char* error_buffer);

}  // namespace qvl
