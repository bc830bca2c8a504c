#include "files/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <thread>

#include "common/console.h"

namespace qvl {

namespace {

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// One GET and what became of it.
struct Attempt {
  HttpExchange exchange;
  Bytes body;
  bool cancelled = false;
  bool refused_status = false;  // a reply outside 2xx: its body is not read
  std::optional<std::uint64_t> announced_short;  // an announced length below what is needed
  bool has_needed = false;      // every needed byte is in; what follows is not read
  std::uint64_t counted = 0;    // bytes of this attempt added to the caller's counter
};

// How many of `block_size` bytes still fit below `needed` after `held`.
std::size_t room_for(std::optional<std::uint64_t> needed, std::size_t held, std::size_t block_size) {
  if (!needed) return block_size;
  return static_cast<std::size_t>(std::min<std::uint64_t>(block_size, *needed - held));
}

Attempt attempt_download(HttpClient& client, const std::string& url, const std::atomic<bool>* cancel,
                         std::atomic<std::uint64_t>* counter, std::optional<std::uint64_t> needed) {
  Attempt attempt;
  HttpBodyReader reader;
  reader.on_headers = [&](std::uint64_t declared_length, long status) {
    if (!is_success_status(status)) {
      attempt.refused_status = true;
      return;
    }
    if (needed && declared_length > 0 && declared_length < *needed) {
      attempt.announced_short = declared_length;
      return;
    }
    std::uint64_t expected = needed ? std::min(declared_length, *needed) : declared_length;
    try {
      attempt.body.reserve(expected);
    } catch (const std::bad_alloc&) {
      // A declared length beyond memory is only a hint; the body grows as it comes.
    } catch (const std::length_error&) {
    }
  };
  reader.keep_reading = [&] {
    if (attempt.refused_status || attempt.announced_short || attempt.has_needed) return false;
    if (is_set(cancel)) {
      attempt.cancelled = true;
      return false;
    }
    return true;
  };
  reader.on_block = [&](std::string_view block) {
    std::size_t kept = room_for(needed, attempt.body.size(), block.size());
    attempt.body.insert(attempt.body.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(kept));
    if (counter != nullptr) counter->fetch_add(kept);
    attempt.counted += kept;
    // More than needed: the body is complete, nothing further is read.
    if (needed && attempt.body.size() == *needed && kept < block.size()) attempt.has_needed = true;
  };
  attempt.exchange = client.get(url, reader);
  if (attempt.exchange.end == HttpEnd::Complete && !is_success_status(attempt.exchange.status)) {
    attempt.refused_status = true;
  }
  // Every needed byte is in: whatever became of the rest of the reply (not
  // read, cut off, stalled) does not matter.
  if (needed && attempt.body.size() == *needed && !attempt.cancelled && !attempt.refused_status &&
      !attempt.announced_short) {
    attempt.has_needed = true;
  }
  return attempt;
}

// " (" + what the bytes are for + ")", or nothing when the caller did not say.
std::string needed_for_text(std::string_view needed_for) {
  return needed_for.empty() ? std::string() : fmt::format(" ({})", needed_for);
}

// Why an attempt that got a reply cannot be used, if it cannot: the body
// could not be read, an error status, an announced length or a body short of
// what is needed.
std::optional<std::string> read_failure(const Attempt& attempt, std::optional<std::uint64_t> needed,
                                        std::string_view needed_for) {
  if (attempt.has_needed) return std::nullopt;
  if (attempt.exchange.end == HttpEnd::ReadFailed) {
    return fmt::format("Failed to read response: {}", attempt.exchange.error);
  }
  if (attempt.refused_status) return fmt::format("HTTP status {}", http_status_text(attempt.exchange.status));
  if (attempt.announced_short) {
    return fmt::format("the reply announces {} bytes, fewer than the {} needed{}", *attempt.announced_short, *needed,
                       needed_for_text(needed_for));
  }
  if (needed && attempt.body.size() < *needed) {
    return fmt::format("the body ended after {} bytes, before the {} needed{}", attempt.body.size(), *needed,
                       needed_for_text(needed_for));
  }
  return std::nullopt;
}

// The bytes of an attempt that came to nothing come off the counter again, so
// that it never shows more than the bytes the caller ends up with (a retried
// download would otherwise count its bytes twice).
void take_back(std::atomic<std::uint64_t>* counter, const Attempt& attempt) {
  if (counter != nullptr && attempt.counted > 0) counter->fetch_sub(attempt.counted);
}

void print_retry_line(const char* what, const std::string& url, std::chrono::milliseconds delay,
                      std::uint32_t retry, std::uint32_t max_retries) {
  console::out(fmt::format("{} {}, retrying in {}... (attempt {}/{})", what, url, delay_text(delay),
                           retry + 1, max_retries));
}

}  // namespace

std::string delay_text(std::chrono::milliseconds delay) {
  auto ms = delay.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + "s";
}

Result<Bytes> download_with_retry(HttpClient& client, const std::string& url,
                                  std::uint32_t max_retries, const std::atomic<bool>* cancel,
                                  std::atomic<std::uint64_t>* counter,
                                  std::chrono::milliseconds first_delay,
                                  std::optional<std::uint64_t> needed_bytes, std::string_view needed_for) {
  std::uint32_t retry = 0;
  std::chrono::milliseconds delay = first_delay;
  for (;;) {
    if (is_set(cancel)) return fail_cancelled(kDownloadCancelled);
    if (client.abandoned()) return fail_stopped(kDownloadAbandoned);
    Attempt attempt = attempt_download(client, url, cancel, counter, needed_bytes);
    const HttpExchange& exchange = attempt.exchange;
    const bool replied = exchange.end != HttpEnd::Abandoned && !attempt.cancelled && exchange.end != HttpEnd::SendFailed;
    std::optional<std::string> unusable = replied ? read_failure(attempt, needed_bytes, needed_for) : std::nullopt;
    if (replied && !unusable) return std::move(attempt.body);
    take_back(counter, attempt);
    if (exchange.end == HttpEnd::Abandoned) return fail_stopped(kDownloadAbandoned);
    if (attempt.cancelled) return fail_cancelled(kDownloadCancelled);
    if (exchange.end == HttpEnd::SendFailed) {
      if (retry >= max_retries) {
        return fail(fmt::format("Failed to download after {} retries: {}", max_retries, exchange.error));
      }
      print_retry_line("Failed to download", url, delay, retry, max_retries);
    } else {
      if (retry >= max_retries) {
        return fail(fmt::format("Failed to read bytes after {} retries: {}", max_retries, *unusable));
      }
      print_retry_line("Failed to read bytes from", url, delay, retry, max_retries);
    }
    std::this_thread::sleep_for(delay);
    delay *= 2;
    retry += 1;
  }
}

}  // namespace qvl
