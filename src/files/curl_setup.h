// What every HTTP request of the launcher sets up the same way on libcurl,
// whichever client makes it (bundle downloads, the manifest, the news feed).
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace qvl {

// Initialises libcurl's global state once per process, before the first
// handle; later calls return the first call's result.
CURLcode init_curl_once();

// On `easy`: no signals (requests run on worker threads), a total time-out,
// redirects followed up to ten times, only http and https before and after a
// redirect (addresses come from outside: no file: or other schemes), and
// libcurl's error detail into `error_buffer` (CURL_ERROR_SIZE bytes). Returns
// the first option libcurl refused, or CURLE_OK.
CURLcode set_shared_request_options(CURL* easy, std::chrono::milliseconds total_timeout, char* error_buffer);

}  // namespace qvl
