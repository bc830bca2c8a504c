// HttpTransport: the launcher's one way of making an HTTP(S) request on
// libcurl. It owns the easy handle (and, for a request run step by step, a
// multi handle of its own), the once-only global set-up, the options every
// request shares, which reply head is the final one, when data last arrived,
// and libcurl's error detail. Each client is a configuration of it: the body
// pushed to a reader, pulled by one, or held in memory up to a cap. One
// transport serves one request at a time on one thread; a receiver's calls
// run on that thread, and nothing they throw crosses back into libcurl.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Initialises libcurl's global state once per process, before the first
// handle; later calls return the first call's result.
CURLcode init_curl_once();

struct HttpTransportOptions {
  std::chrono::milliseconds connect_timeout{0};  // until the connection stands (TLS included); 0: none
  std::chrono::milliseconds total_timeout{0};    // from the start to the last body byte; 0: none
  long receive_piece_bytes = 0;                  // libcurl's receive buffer; 0 keeps its default
  bool https_only = false;                       // otherwise http and https, redirects included
  // Off: a redirect is the final reply, and redirect_url() names its target,
  // for a client that judges every address before it is fetched.
  bool follow_redirects = true;
  std::vector<std::string> headers;              // "Name: value", added to libcurl's own
  std::string user_agent;                        // empty: none sent
  CURLSH* share = nullptr;                       // caches shared with other handles
  bool run_step_by_step = false;                 // attach() and step() rather than perform()
  // A blocking perform() ends once nothing arrived for this long, checked
  // whenever libcurl reports progress (about once a second while idle).
  std::optional<std::chrono::milliseconds> progress_stall_timeout;
};

// Why a transport could not be set up; each client words it its own way.
enum class HttpSetupFault {
  NoHandle,        // libcurl could not initialise or give a handle
  NoHeaderList,    // no memory for the request's headers
  OptionRefused,   // libcurl refused an option (`code`)
};

struct HttpSetupError {
  HttpSetupFault fault = HttpSetupFault::NoHandle;
  CURLcode code = CURLE_FAILED_INIT;
  std::string detail;  // libcurl's detail for the refusal, else its text for `code`
};

// Gets one reply's final head and body. Returning false (or throwing) ends
// the transfer with a write error.
class HttpReplyReceiver {
 public:
  virtual ~HttpReplyReceiver() = default;
  // The final reply's head is in: redirects that libcurl follows and interim
  // (1xx) replies are not final.
  virtual bool on_final_head() { return true; }
  virtual bool on_body_piece(std::string_view piece) = 0;
};

// One round of a request run step by step.
struct HttpStep {
  CURLMcode multi_code = CURLM_OK;
  bool running = false;
  std::optional<CURLcode> finished;  // the transfer's result once it ended
};

class HttpTransport {
 public:
  struct Created;
  static Created create(const HttpTransportOptions& options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Prepares a GET of `url` whose reply goes to `receiver`; forgets what the
  // previous request left (heads, error detail, stall clock). Returns what
  // libcurl said to the URL.
  CURLcode begin(const std::string& url, HttpReplyReceiver& receiver);

  // Runs the request to its end on the calling thread.
  CURLcode perform();

  // Step by step (a transport made with run_step_by_step): attach() once
  // (false when libcurl refuses), then step()
  // and wait_for_data() until a step reports the end, then detach(), which
  // closes a connection left midway.
  bool attach();
  HttpStep step();
  void wait_for_data(std::chrono::milliseconds limit);
  void detach();

  // A transfer that ended without its final head being seen (a reply with no
  // head's end): the head counts as final if its status is not interim.
  void complete_head_if_missing();

  bool final_head_in() const { return final_head_in_; }
  long status() const;  // of the reply whose head came last
  // The Content-Length libcurl read from the reply; none when it declares none.
  std::optional<std::uint64_t> declared_length() const;
  // The raw value after "Content-Length:" in the final head (or the last
  // head, before the final one is in); none when that head has no such line.
  const std::optional<std::string>& content_length_field() const { return content_length_field_; }
  // The first value of header `name` in the last request's final reply.
  std::optional<std::string> final_header(const char* name) const;
  // Where the last request's redirect leads, as an absolute URL, when
  // redirects are not followed; none when its reply was no redirect.
  std::optional<std::string> redirect_url() const;

  // Whether nothing arrived for `limit`, counted from begin() on.
  bool idle_at_least(std::chrono::milliseconds limit) const;
  // Whether the progress stall time-out ended the transfer.
  bool stalled() const { return stalled_; }
  // What a receiver threw, if it did.
  const std::string& callback_error() const { return callback_error_; }

  // libcurl's error detail of the request, or one set by the caller.
  const char* error_detail() const { return error_buffer_; }
  void set_error_detail(std::string_view text);
  // The error detail when there is one, else libcurl's text for `code`.
  std::string failure_text(CURLcode code) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  HttpTransport() = default;
  CURLcode configure(const HttpTransportOptions& options);
  bool take_header_line(std::string_view line);  // true when it ended the final head
  bool end_of_head();
  bool report_final_head();
  template <class Take>
  size_t receive(std::string_view data, Take take);
  static size_t on_header_line(char* data, size_t size, size_t count, void* self);
  static size_t on_body_piece(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;  // declared after multi_: removed and freed first
  std::unique_ptr<curl_slist, HeaderListDeleter> header_list_;
  bool attached_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::optional<std::chrono::milliseconds> progress_stall_timeout_;
  bool follow_redirects_ = true;
  HttpReplyReceiver* receiver_ = nullptr;

  // Of the current request.
  Clock::time_point last_data_ = Clock::now();
  bool at_head_start_ = true;
  bool head_has_location_ = false;
  bool final_head_in_ = false;
  std::optional<std::string> content_length_field_;
  bool stalled_ = false;
  std::string callback_error_;
};

struct HttpTransport::Created {
  std::unique_ptr<HttpTransport> transport;  // null on failure
  HttpSetupError error;
};

// A body held in memory up to a cap, so that a reply without end cannot grow
// the process without bound.
class BoundedBody {
 public:
  explicit BoundedBody(std::uint64_t cap) : cap_(cap) {}
  bool fits(std::size_t more) const { return text_.size() + static_cast<std::uint64_t>(more) <= cap_; }
  void append(std::string_view piece) { text_.append(piece); }
  std::uint64_t cap() const { return cap_; }
  std::size_t size() const { return text_.size(); }
  std::string take() { return std::move(text_); }

 private:
  std::uint64_t cap_;
  std::string text_;
};

bool is_success_status(long status);

// The error text of a transfer that received nothing for `stall_timeout`.
std::string stall_error_text(std::chrono::milliseconds stall_timeout);

// "404 Not Found": the status code and its standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string http_status_text(long status);

}  // namespace qvl
