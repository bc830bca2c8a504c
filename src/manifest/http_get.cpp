/*
 * Offers a blocking, read-at-your-own-pace GET on top of a transport that is driven in steps. send
 * and read both advance the transfer through pump, on the caller's thread, and what arrives
 * collects in PulledBody until read hands it out. The State is shared by all of them and records
 * how the transfer ended. An object is created, then sent once, then read until 0 or an error.
 */
#include "manifest/http_get.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "files/http_transport.h"
#include "platform/memory.h"

namespace qvl {

namespace {

// Large pieces: a manifest of a hundred megabytes arrives in a few thousand
// callbacks instead of tens of thousands.
constexpr long kReceivePieceBytes = 512 * 1024;
// Bounds each wait, so that pump keeps returning to the stall check even when no data comes.
constexpr std::chrono::milliseconds kPollInterval{100};

// What the transfer has delivered but nobody has read yet.
class PulledBody final : public HttpReplyReceiver {
 public:
  bool on_body_piece(std::string_view piece) override { return pending.append(piece.data(), piece.size()); }

  // One call of libcurl may deliver megabytes before the reader takes any;
  // kept and reused, so they land in pages faulted in once.
  platform::LargeBuffer pending;
  // Never exceeds pending.size(); when the two are equal, everything received has been handed out.
  std::size_t pending_read = 0;
};

}  // namespace

struct HttpGet::State {
  PulledBody body;
  std::unique_ptr<HttpTransport> transport;  // declared after body: gone first
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Zero turns the stall check off.
  std::chrono::milliseconds stall_timeout{0};
};

Result<std::unique_ptr<HttpGet>> HttpGet::create(std::chrono::milliseconds connect_timeout,
                                                 std::chrono::milliseconds stall_timeout) {
  HttpTransportOptions settings;
  settings.connect_timeout = connect_timeout;
  settings.receive_piece_bytes = kReceivePieceBytes;
  settings.run_step_by_step = true;
  auto created = HttpTransport::create(settings);
  if (!created.transport) {
    if (created.error.fault == HttpSetupFault::OptionRefused) {
      return fail(fmt::format("the HTTP client could not be created ({})", curl_easy_strerror(created.error.code)));
    }
    return fail("the HTTP client could not be created (libcurl init failed)");
  }
  auto state = std::make_unique<State>();
  state->transport = std::move(created.transport);
  state->stall_timeout = stall_timeout;
  return std::unique_ptr<HttpGet>(new HttpGet(std::move(state)));
}

HttpGet::HttpGet(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpGet::~HttpGet() = default;

std::string HttpGet::failure_text() const { return state_->transport->failure_text(state_->result); }

namespace {

// The transfer ends; `detail`, when set, is its text.
void finish(HttpGet::State& state, CURLcode result, std::string_view detail) {
  state.finished = true;
  state.result = result;
  // Without a detail, the transport's own error text is left as it is.
  if (!detail.empty()) state.transport->set_error_detail(detail);
}

}  // namespace

// Still returns true on the call that ends the transfer, because that same step may have delivered
// body bytes or the head; only the next call returns false.
bool HttpGet::pump() {
  if (state_->finished) return false;
  HttpTransport& transport = *state_->transport;
  HttpStep step = transport.step();
  if (step.finished) finish(*state_, *step.finished, {});
  // Checked only while unfinished, so that a result the transfer itself reported is not
  // overwritten.
  if (step.multi_code != CURLM_OK && !state_->finished) {
    finish(*state_, CURLE_RECV_ERROR, curl_multi_strerror(step.multi_code));
  }
  if (!state_->finished && stalled()) {
    finish(*state_, CURLE_OPERATION_TIMEDOUT, stall_error_text(state_->stall_timeout));
  }
  const PulledBody& body = state_->body;
  // Waits only when the reader has nothing left to take; otherwise unread bytes would be held up.
  if (!state_->finished && step.running && body.pending_read == body.pending.size()) {
    transport.wait_for_data(kPollInterval);
  }
  return true;
}

Result<void> HttpGet::send(const std::string& url) {
  HttpTransport& transport = *state_->transport;
  transport.begin(url, state_->body);
  if (!transport.attach()) return fail("the HTTP client could not start the request");
  // The head is tested first, so no further step runs once it is in. Body bytes that came with it
  // stay pending for read.
  while (!transport.final_head_in() && pump()) {
  }
  if (!transport.final_head_in()) {
    // The transfer ended without an error, yet no final head came.
    if (state_->result == CURLE_OK) return fail("the server sent no response");
    return fail(failure_text());
  }
  status_ = transport.status();
  return success();
}

bool HttpGet::stalled() const {
  return state_->stall_timeout.count() > 0 && state_->transport->idle_at_least(state_->stall_timeout);
}

std::optional<std::uint64_t> HttpGet::declared_length() const { return state_->transport->declared_length(); }

Result<std::size_t> HttpGet::read(std::span<char> buffer) {
  PulledBody& body = state_->body;
  // Pending bytes go out before any failure is reported. It loops because a step may deliver
  // nothing.
  while (body.pending_read == body.pending.size()) {
    body.pending.clear();
    body.pending_read = 0;
    if (!pump()) {
      if (state_->result != CURLE_OK) return fail(failure_text());
      return std::size_t{0};
    }
  }
  // With 20000 bytes pending and a buffer of 8192, three reads give 8192, 8192 and 3616. An empty
  // buffer would give 0, which looks like the end.
  std::size_t count = std::min(buffer.size(), body.pending.size() - body.pending_read);
  std::memcpy(buffer.data(), body.pending.data() + body.pending_read, count);
  body.pending_read += count;
  return count;
}

}  // namespace qvl
