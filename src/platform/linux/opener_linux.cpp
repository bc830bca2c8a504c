// The desktop's own choice of application: GIO looks the scheme up in the
// user's and the system's mimeapps.list and starts the chosen .desktop entry
// with the URL substituted as a single argument of its Exec line.
#include <gio/gio.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "platform/opener.h"

namespace qvl::platform {

namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace

Result<void> open_in_default_app(std::string_view url) {
  // A NUL would end the text GIO sees before the end of what was checked.
  if (url.find('\0') != std::string_view::npos) return fail(fmt::format("Failed to open {}: invalid URL", url));
  std::string text(url);
  GError* raw_error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw_error)) return success();
  ErrorPtr error(raw_error);
  return fail(fmt::format("Failed to open {}: {}", text, error ? error->message : "unknown error"));
}

}  // namespace qvl::platform
