// Minisign signatures over update packages, checked with libsodium. A public
// key file is an untrusted comment line and a base64 line of the algorithm
// "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file is an
// untrusted comment line, a base64 line of the algorithm ("Ed": Ed25519 over
// the data; "ED": over its BLAKE2b-512 hash), the signer's key id and the
// 64-byte signature, then a trusted comment line and a base64 line of the
// global signature over that signature and the trusted comment. Both files
// arrive as base64 text of the whole file. Pure functions, any thread.
#pragma once

#include <string_view>

#include "common/result.h"

namespace qvl {

inline constexpr const char* kSignatureVerificationFailed = "The signature verification failed";
inline constexpr const char* kSignatureKeyMismatch = "The signature was created with a different key than the one provided";
inline constexpr const char* kMinisignInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr const char* kUnexpectedSignatureAlgorithm = "Unexpected signature algorithm";

// Checks `signature_base64` (a signature file in base64) for `data` against
// `public_key_base64` (a public key file in base64), the trusted comment
// included. The error is one of the four texts above.
Result<void> verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                             std::string_view data);

}  // namespace qvl
