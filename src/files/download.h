// download_with_retry: fetches one URL into memory with an HttpClient,
// retrying send and read failures (and replies whose status is not 2xx) with
// a doubling delay under one shared retry count. A caller that knows how many
// bytes it needs gets exactly those (memory never holds more, however long
// the reply) and a reply too short for them is a failed attempt. Runs on the
// caller's thread; the cancellation flag and the byte counter may be shared
// with any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "files/http_client.h"

namespace qvl {

using Bytes = std::vector<std::uint8_t>;

// The errors of a download ended from outside: by the cancellation flag (an
// error of kind Cancelled) or by the client's owner abandoning it (Stopped).
inline constexpr const char* kDownloadCancelled = "Download cancelled";
inline constexpr const char* kDownloadAbandoned = "Download abandoned";
inline constexpr std::chrono::milliseconds kFirstRetryDelay{500};

// The body of a 2xx reply to GET `url`, or an error text. Without
// `needed_bytes` the whole body; with it, its first `needed_bytes` bytes: the
// transfer ends once they are in, and a body (or an announced length) that
// falls short of them fails the attempt. At most `max_retries` + 1 attempts;
// a set `cancel` ends the download with "Download cancelled" before an
// attempt or before any block is read, without a retry. Every kept block is
// added to `counter` at once; the blocks of an attempt that fails are taken
// off it again when it fails, so it ends at the size of what is returned.
// Either pointer may be null. `needed_for` says what the needed bytes are
// for; a reply that falls short of them says so in its text, in brackets.
Result<Bytes> download_with_retry(HttpClient& client, const std::string& url,
                                  std::uint32_t max_retries, const std::atomic<bool>* cancel,
                                  std::atomic<std::uint64_t>* counter,
                                  std::chrono::milliseconds first_delay = kFirstRetryDelay,
                                  std::optional<std::uint64_t> needed_bytes = std::nullopt,
                                  std::string_view needed_for = {});

// A delay as the retry lines show it: "500ms", "1s", "2s", "1.5s".
std::string delay_text(std::chrono::milliseconds delay);

}  // namespace qvl
