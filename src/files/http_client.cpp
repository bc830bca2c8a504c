/*
 * Runs one GET on the calling thread and sorts its outcome into an HttpExchange. get wraps the
 * caller's reader in a PushedBody, which takes the head and body pieces from the transport, while
 * run_transfer alternates transfer steps with short waits. Either side can end the request early,
 * and PushedBody's flags record the reason, which a CURLcode alone would not tell. The transport
 * stays in State between calls, so its connections can serve the next request.
 */
#include "files/http_client.h"

#include <fmt/format.h>

#include <utility>

namespace qvl {

namespace {

// How often a request in progress looks at the abandon flag, the reader's
// wish to go on and the stall limit while no data flows.
constexpr std::chrono::milliseconds kWatchInterval{50};

// Hands the reply to the reader, for one request.
class PushedBody final : public HttpReplyReceiver {
 public:
  PushedBody(HttpTransport& transport, const HttpBodyReader& reader, const std::atomic<bool>* abandon)
      : transport_(transport), reader_(reader), abandon_(abandon) {}

  bool on_final_head() override {
    // An unknown length is passed on as 0, which download.cpp treats as not announced. A reader
    // cannot refuse the reply here: it notes its decision, and keep_reading acts on it at the next
    // piece or wait.
    if (reader_.on_headers) reader_.on_headers(transport_.declared_length().value_or(0), transport_.status());
    return true;
  }

  bool on_body_piece(std::string_view piece) override {
    if (abandon_requested()) {
      was_abandoned = true;
      return false;
    }
    // Asked before the piece is handed over, so a reader that wants no more never sees this one.
    if (reader_.keep_reading && !reader_.keep_reading()) {
      stopped_reading = true;
      return false;
    }
    if (reader_.on_block) reader_.on_block(piece);
    return true;
  }

  // Between bursts of data: whether the request must end now although
  // libcurl would wait on (abandoned, no longer wanted, or stalled too long).
  bool must_stop_waiting(std::chrono::milliseconds stall_timeout) {
    if (abandon_requested()) {
      was_abandoned = true;
      return true;
    }
    try {
      // Before the final head the reader has nothing to judge, so it is not asked yet.
      if (transport_.final_head_in() && reader_.keep_reading && !reader_.keep_reading()) {
        stopped_reading = true;
        return true;
      }
    } catch (const std::exception& error) {
      // This call comes from run_transfer's loop, so the exception is turned into text here and
      // get can still return an exchange. As the head is in by then, it ends as ReadFailed.
      callback_error = error.what();
      return true;
    }
    // A zero limit turns stall detection off.
    if (stall_timeout.count() > 0 && transport_.idle_at_least(stall_timeout)) {
      stalled = true;
      return true;
    }
    return false;
  }

  bool stopped_reading = false;
  bool was_abandoned = false;
  bool stalled = false;
  std::string callback_error;  // thrown by the reader while libcurl waited

 private:
  bool abandon_requested() const { return abandon_ != nullptr && abandon_->load(); }

  HttpTransport& transport_;
  const HttpBodyReader& reader_;
  const std::atomic<bool>* abandon_;
};

// Runs the request until it ends or must stop waiting; its result code
// (CURLE_ABORTED_BY_CALLBACK when it was stopped).
CURLcode run_transfer(HttpTransport& transport, PushedBody& body, std::chrono::milliseconds stall_timeout) {
  if (!transport.attach()) return CURLE_FAILED_INIT;
  // Stands when must_stop_waiting breaks the loop, as no step has then given a result.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    HttpStep step = transport.step();
    if (step.finished) {
      result = *step.finished;
      break;
    }
    if (step.multi_code != CURLM_OK) {
      // A multi-interface error has no CURLcode of its own, so it is reported as a failed receive.
      result = CURLE_RECV_ERROR;
      break;
    }
    // Checked after each unfinished step and before waiting, so a stop is noticed about one
    // interval late at worst.
    if (body.must_stop_waiting(stall_timeout)) break;
    transport.wait_for_data(kWatchInterval);
  }
  transport.detach();  // a transfer stopped midway closes its connection
  return result;
}

std::string failure_text(const HttpTransport& transport, const PushedBody& body, CURLcode code,
                         std::chrono::milliseconds stall_timeout) {
  // The most specific cause wins: an exception's text or a stall explains the failure better than
  // the code it led to.
  if (!transport.callback_error().empty()) return transport.callback_error();
  if (!body.callback_error.empty()) return body.callback_error;
  if (body.stalled) return stall_error_text(stall_timeout);
  const char* detail = transport.error_detail();
  if (detail[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), detail);
  return curl_easy_strerror(code);
}

}  // namespace

struct HttpClient::State {
  std::unique_ptr<HttpTransport> transport;  // holds the connections kept between requests
  HttpClientOptions options;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
// Defaulted here, where State is complete, because destroying the unique_ptr needs its full
// definition.
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  HttpTransportOptions settings;
  settings.connect_timeout = options.connect_timeout;
  settings.receive_piece_bytes = static_cast<long>(kHttpReadBlockBytes);
  settings.run_step_by_step = true;
  auto created = HttpTransport::create(settings);
  if (!created.transport) {
    if (created.error.fault == HttpSetupFault::OptionRefused) return fail("libcurl refused the client settings");
    return fail("libcurl could not create a transfer handle");
  }
  auto state = std::make_unique<State>();
  state->options = options;
  state->transport = std::move(created.transport);
  return HttpClient(std::move(state));
}

bool HttpClient::abandoned() const {
  return state_->options.abandon != nullptr && state_->options.abandon->load();
}

HttpExchange HttpClient::get(const std::string& url, const HttpBodyReader& reader) {
  HttpTransport& transport = *state_->transport;
  const auto stall_timeout = state_->options.stall_timeout;
  PushedBody body(transport, reader, state_->options.abandon);
  transport.begin(url, body);
  CURLcode code = run_transfer(transport, body, stall_timeout);
  if (code == CURLE_OK) transport.complete_head_if_missing();

  HttpExchange exchange;
  exchange.status = transport.final_head_in() ? transport.status() : 0;
  // The flags are tested before the code because a deliberate stop also leaves an error code,
  // which would otherwise pass for a network failure.
  if (body.was_abandoned) {
    exchange.end = HttpEnd::Abandoned;
    exchange.error = "the transfer was abandoned";
  } else if (body.stopped_reading) {
    exchange.end = HttpEnd::StoppedReading;
  } else if (code != CURLE_OK) {
    // The final head divides the two: a connection lost before it is SendFailed, one lost during
    // the body is ReadFailed. download_with_retry words its errors by this.
    exchange.end = transport.final_head_in() ? HttpEnd::ReadFailed : HttpEnd::SendFailed;
    exchange.error = failure_text(transport, body, code, stall_timeout);
  }
  return exchange;
}

}  // namespace qvl
