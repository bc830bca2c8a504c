#include "files/download.h"

#include <fmt/format.h>

#include <new>
#include <thread>

namespace qvl {

namespace {

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

bool is_success_status(long status) { return status >= 200 && status <= 299; }

// One GET and what became of it.
struct Attempt {
  HttpExchange exchange;
  Bytes body;
  bool cancelled = false;
  bool refused_status = false;  // a reply outside 2xx: its body is not read
};

Attempt attempt_download(HttpClient& client, const std::string& url,
                         const std::atomic<bool>* cancel, std::atomic<std::uint64_t>* counter) {
  Attempt attempt;
  HttpBodyReader reader;
  reader.on_headers = [&](std::uint64_t declared_length, long status) {
    if (!is_success_status(status)) {
      attempt.refused_status = true;
      return;
    }
    try {
      attempt.body.reserve(declared_length);
    } catch (const std::bad_alloc&) {
      // A declared length beyond memory is only a hint; the body grows as it comes.
    } catch (const std::length_error&) {
    }
  };
  reader.keep_reading = [&] {
    if (attempt.refused_status) return false;
    if (is_set(cancel)) {
      attempt.cancelled = true;
      return false;
    }
    return true;
  };
  reader.on_block = [&](std::string_view block) {
    attempt.body.insert(attempt.body.end(), block.begin(), block.end());
    if (counter != nullptr) counter->fetch_add(block.size());
  };
  attempt.exchange = client.get(url, reader);
  if (attempt.exchange.end == HttpEnd::Complete && !is_success_status(attempt.exchange.status)) {
    attempt.refused_status = true;
  }
  return attempt;
}

void print_retry_line(const char* what, const std::string& url, std::chrono::milliseconds delay,
                      std::uint32_t retry, std::uint32_t max_retries) {
  fmt::print("{} {}, retrying in {}... (attempt {}/{})\n", what, url, delay_text(delay),
             retry + 1, max_retries);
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
                                  std::chrono::milliseconds first_delay) {
  std::uint32_t retry = 0;
  std::chrono::milliseconds delay = first_delay;
  for (;;) {
    if (is_set(cancel)) return fail_cancelled(kDownloadCancelled);
    if (client.abandoned()) return fail_stopped(kDownloadAbandoned);
    Attempt attempt = attempt_download(client, url, cancel, counter);
    const HttpExchange& exchange = attempt.exchange;
    if (exchange.end == HttpEnd::Abandoned) return fail_stopped(kDownloadAbandoned);
    if (attempt.cancelled) return fail_cancelled(kDownloadCancelled);
    if (exchange.end == HttpEnd::SendFailed) {
      if (retry >= max_retries) {
        return fail(fmt::format("Failed to download after {} retries: {}", max_retries, exchange.error));
      }
      print_retry_line("Failed to download", url, delay, retry, max_retries);
    } else if (exchange.end == HttpEnd::ReadFailed || attempt.refused_status) {
      std::string reason = attempt.refused_status
                               ? fmt::format("HTTP status {}", http_status_text(exchange.status))
                               : fmt::format("Failed to read response: {}", exchange.error);
      if (retry >= max_retries) {
        return fail(fmt::format("Failed to read bytes after {} retries: {}", max_retries, reason));
      }
      print_retry_line("Failed to read bytes from", url, delay, retry, max_retries);
    } else {
      return std::move(attempt.body);
    }
    std::this_thread::sleep_for(delay);
    delay *= 2;
    retry += 1;
  }
}

}  // namespace qvl
