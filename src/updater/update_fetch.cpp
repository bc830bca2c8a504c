/*
 * Fetches one address into memory, going through redirects hop by hop on a single transport.
 * fetch() checks each address before requesting it, and fetch_once() runs one transfer with a
 * fresh UpdateBody as its receiver. That receiver judges the headers when the first piece arrives
 * and then each piece before it is stored. When a transfer ends early, the reason noted by the
 * receiver or the transport is preferred to libcurl's error code, which would only tell that the
 * transfer broke off.
 */
#include "updater/update_fetch.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "files/http_transport.h"
#include "updater/release.h"

namespace qvl {

namespace {

constexpr long kPieceBytes = 64 * 1024;
// As many as libcurl follows by default for the launcher's other clients.
constexpr int kMaxRedirects = 10;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string too_large(std::uint64_t limit) {
  return fmt::format("the update is larger than the {} bytes an update may have", limit);
}

// A field that is missing and one that cannot be read both give none; the body is then bounded by
// the size limit alone.
std::optional<std::uint64_t> announced_length_of(const HttpTransport& transport) {
  const auto& field = transport.content_length_field();
  return field ? read_content_length(*field) : std::nullopt;
}

// The body of a success reply, kept up to the limit and its announced
// length. The reply is judged on its first piece, when its headers are all
// in: a failure becomes `refusal` and stops the transfer.
class UpdateBody final : public HttpReplyReceiver {
 public:
  // The transport and the observer are held by reference, so both must outlive this object.
  UpdateBody(const HttpTransport& transport, std::uint64_t max_body_bytes, const PieceObserver& on_piece)
      : transport_(transport), body_(max_body_bytes), on_piece_(on_piece) {}

  bool on_body_piece(std::string_view piece) override {
    // A status of 0 marks that no piece has come yet; accept_reply() sets it, so the headers are
    // judged once per transfer.
    bool first = reply.status == 0;
    if (first && !accept_reply()) return false;
    if (!accept_piece(piece.size())) return false;
    // The observer runs after both checks, so it counts accepted bytes only; an empty one is
    // skipped.
    if (on_piece_) on_piece_(piece.size(), reply.announced_length);
    body_.append(piece);
    return true;
  }

  // The reply, its body moved out of the cap's keeping.
  FetchReply take_reply() {
    reply.body = body_.take();
    return std::move(reply);
  }

  FetchReply reply;  // its body is kept apart until take_reply()
  bool stopped_for_status = false;
  std::optional<std::string> refusal;

 private:
  bool accept_reply() {
    reply.status = transport_.status();
    reply.announced_length = announced_length_of(transport_);
    if (!is_success_status(reply.status)) {
      // Not a refusal: fetch_once() hands such a reply on with its status and an empty body, which
      // is how a redirect reaches fetch().
      stopped_for_status = true;
      return false;
    }
    if (reply.announced_length && *reply.announced_length > body_.cap()) {
      refusal = too_large(body_.cap());
      return false;
    }
    return true;
  }

  bool accept_piece(std::size_t length) {
    // Counts the piece before it is stored: with 100 bytes announced and 90 held, a piece of 20
    // makes 110 and is refused.
    std::uint64_t after = body_.size() + static_cast<std::uint64_t>(length);
    if (reply.announced_length && after > *reply.announced_length) {
      refusal = fmt::format("the update is longer than the {} bytes its reply announced", *reply.announced_length);
      return false;
    }
    if (!body_.fits(length)) {
      refusal = too_large(body_.cap());
      return false;
    }
    return true;
  }

  const HttpTransport& transport_;
  BoundedBody body_;
  const PieceObserver& on_piece_;
};

HttpTransportOptions transport_options(const FetchRequest& request, const FetchLimits& limits) {
  HttpTransportOptions options;
  // No total time-out: the stall time-out ends a transfer that hangs.
  options.connect_timeout = limits.connect_timeout;
  options.progress_stall_timeout = limits.stall_timeout;
  // Allowing loopback http lifts the transport's https rule altogether; check_fetch_address() in
  // fetch() is then what holds plain http to loopback hosts.
  options.https_only = !limits.allow_loopback_http;
  options.follow_redirects = false;
  options.headers = {"Accept: " + request.accept};
  options.user_agent = request.user_agent;
  options.receive_piece_bytes = kPieceBytes;
  return options;
}

// Why the transfer ended before its end, if it was ended on purpose.
std::optional<std::string> end_reason(const HttpTransport& transport, const UpdateBody& body,
                                      std::chrono::seconds stall_timeout) {
  // The receiver's own refusal comes first, being the most exact reason for a transfer it stopped
  // itself.
  if (body.refusal) return body.refusal;
  if (!transport.callback_error().empty()) return transport.callback_error();
  if (transport.stalled()) return fmt::format("the transfer stalled: nothing arrived for {} s", stall_timeout.count());
  return std::nullopt;
}

// One hop: the reply of `url` itself, a redirect included.
Result<FetchReply> fetch_once(HttpTransport& transport, const std::string& url, const FetchLimits& limits,
                              const PieceObserver& on_piece) {
  UpdateBody body(transport, limits.max_body_bytes, on_piece);
  if (CURLcode code = transport.begin(url, body); code != CURLE_OK) return fail(transport.failure_text(code));
  CURLcode code = transport.perform();
  if (auto reason = end_reason(transport, body, limits.stall_timeout)) return fail(*reason);
  // Has to come before the code is looked at: stopping the transfer for its status makes perform()
  // report a failure, and a 404 or a redirect would otherwise turn into a transport error.
  if (body.stopped_for_status) return body.take_reply();
  if (code != CURLE_OK) return fail(transport.failure_text(code));
  if (body.reply.status == 0) {  // no body came: the headers decide alone
    body.reply.status = transport.status();
    body.reply.announced_length = announced_length_of(transport);
  }
  return body.take_reply();
}

bool is_redirect(long status) { return status >= 300 && status < 400; }

}  // namespace

std::optional<std::uint64_t> read_content_length(std::string_view value) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  // from_chars stops at the first character that is no digit and takes no sign for an unsigned
  // type, so comparing `end` refuses "12, 12", and "-5" fails outright.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

Result<FetchReply> fetch(const FetchRequest& request, const FetchLimits& limits, const PieceObserver& on_piece) {
  auto created = HttpTransport::create(transport_options(request, limits));
  if (!created.transport) {
    if (created.error.fault == HttpSetupFault::OptionRefused) return fail(created.error.detail);
    return fail("the HTTP client could not be initialised");
  }
  std::string url = request.url;
  // `redirects` counts those already followed, so at most eleven requests are sent: the first
  // address and ten redirects.
  for (int redirects = 0;; ++redirects) {
    if (auto allowed = check_fetch_address(url, limits.allow_loopback_http); !allowed) {
      return std::move(allowed).take_error();
    }
    auto reply = fetch_once(*created.transport, url, limits, on_piece);
    if (!reply || !is_redirect(reply->status)) return reply;
    auto target = created.transport->redirect_url();
    // A 3xx reply that names no target, such as 304, is returned to the caller as it is.
    if (!target) return reply;
    if (redirects == kMaxRedirects) return fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    url = std::move(*target);
  }
}

}  // namespace qvl
