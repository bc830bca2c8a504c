// Per-user protection of small secrets kept in the launcher's own files (the
// sign-in token): what one user protects only that user, on that machine, can
// turn back. The protected text starts with kProtectedMarker, so it is told
// apart from a secret that an earlier launcher stored in clear.
// Any thread may call these; the key is read from its store on every call.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qvl::platform {

// Begins every protected text; what follows it is printable ASCII.
inline constexpr std::string_view kProtectedMarker = "qvlprot1:";

// True when `stored` has the protected form (it begins with the marker).
bool is_protected_text(std::string_view stored);

// The protected text of `secret`. On Linux: XChaCha20-Poly1305 under the
// user's key, which is created on first use in a file that only the user may
// read. Fails when the key cannot be read or created.
Result<std::string> protect_for_user(std::string_view secret);

// The secret inside a protected text. Fails when the text is damaged, was
// protected under another key (another user or machine), or no key exists.
Result<std::string> unprotect_for_user(std::string_view protected_text);

}  // namespace qvl::platform
