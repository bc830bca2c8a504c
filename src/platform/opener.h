// Hands a URL to the user's default application for its scheme (the default
// browser for http and https, the mail program for mailto). The URL reaches
// that application as one argument: no shell ever reads it. Deciding whether
// a URL may be opened at all is the caller's business. Any thread may call;
// it blocks only while the application is being started.
#pragma once

#include <string_view>

#include "common/result.h"

namespace qvl::platform {

// The error names the URL and the system's reason (no application for the
// scheme, the application could not be started).
Result<void> open_in_default_app(std::string_view url);

}  // namespace qvl::platform
