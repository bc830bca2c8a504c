/*
 * Checks that a package's bytes were signed with a given minisign key. Both files are turned from
 * base64 to text, from text to lines and from a line's base64 to bytes, and are cut into
 * fixed-size fields only after line counts and lengths have passed. verify_minisign then compares
 * algorithm and key id, checks the signature over the data, and last the global signature that
 * covers the trusted comment.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qvl {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kPlainAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// A decoded signature file, not yet verified: `trusted_comment` means something only once the
// global signature has passed.
struct Signature {
  std::string algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

std::optional<std::string> decode_base64(std::string_view text) {
  // Three bytes for every four characters plus a spare group for the rounding: 56 characters get
  // room for 45 bytes and decode to 42.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can report success although it stopped early at a foreign
  // character. Comparing that pointer with the end of the text is what refuses leftovers such as a
  // trailing line feed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a decoded file; a line feed ends each, a carriage return
// before it is dropped, and a last line may lack it.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Without this stop, a last line that lacks its line feed would reach the removal below with
    // npos.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `from` must hold at least N bytes and may hold more; both decoders check the total length before
// they cut fields out.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

// `wrong_algorithm` is set only when lines and length are right but the algorithm is not "Ed", so
// that the caller can tell this case from bad encoding.
std::optional<PublicKey> decode_public_key(std::string_view file_base64, bool& wrong_algorithm) {
  auto file = decode_base64(file_base64);
  if (!file) return std::nullopt;
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return std::nullopt;
  auto key_line = decode_base64(lines[1]);
  // Exactly 2 + 8 + 32 = 42 bytes, which keeps the copies below in range.
  if (!key_line || key_line->size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  std::string_view bytes(*key_line);
  if (bytes.substr(0, kAlgorithmBytes) != kPlainAlgorithm) {
    wrong_algorithm = true;
    return std::nullopt;
  }
  PublicKey key;
  copy_bytes(key.key_id, bytes.substr(kAlgorithmBytes));
  copy_bytes(key.key, bytes.substr(kAlgorithmBytes + kKeyIdBytes));
  return key;
}

std::optional<Signature> decode_signature(std::string_view file_base64) {
  auto file = decode_base64(file_base64);
  if (!file) return std::nullopt;
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::nullopt;
  }
  auto signature_line = decode_base64(lines[1]);
  auto global_line = decode_base64(lines[3]);
  if (!signature_line || signature_line->size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES ||
      !global_line || global_line->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  std::string_view bytes(*signature_line);
  Signature signature;
  // Kept unjudged, so that an unknown algorithm gets its own error in verify_minisign.
  signature.algorithm = bytes.substr(0, kAlgorithmBytes);
  copy_bytes(signature.key_id, bytes.substr(kAlgorithmBytes));
  copy_bytes(signature.signature, bytes.substr(kAlgorithmBytes + kKeyIdBytes));
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  copy_bytes(signature.global_signature, *global_line);
  return signature;
}

bool ed25519_verifies(const std::array<unsigned char, crypto_sign_BYTES>& signature, std::string_view message,
                      const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

std::string blake2b_512(std::string_view data) {
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return hash;
}

}  // namespace

Result<void> verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                             std::string_view data) {
  // A repeated call returns 1, which is fine; only a negative value means libsodium cannot be
  // used.
  if (sodium_init() < 0) return fail(kSignatureVerificationFailed);
  bool wrong_key_algorithm = false;
  auto key = decode_public_key(public_key_base64, wrong_key_algorithm);
  if (!key) return fail(wrong_key_algorithm ? kUnexpectedSignatureAlgorithm : kMinisignInvalidEncoding);
  auto signature = decode_signature(signature_base64);
  if (!signature) return fail(kMinisignInvalidEncoding);

  bool prehashed = signature->algorithm == kPrehashedAlgorithm;
  if (!prehashed && signature->algorithm != kPlainAlgorithm) return fail(kUnexpectedSignatureAlgorithm);
  // The id is just a label, but comparing it first lets a wrong key be reported as such and not as
  // a failed verification.
  if (signature->key_id != key->key_id) return fail(kSignatureKeyMismatch);

  std::string hash = prehashed ? blake2b_512(data) : std::string();
  if (!ed25519_verifies(signature->signature, prehashed ? std::string_view(hash) : data, *key)) {
    return fail(kSignatureVerificationFailed);
  }
  // The global signature's message is the 64 raw signature bytes followed directly by the comment
  // without its prefix.
  std::string signed_comment(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  signed_comment += signature->trusted_comment;
  if (!ed25519_verifies(signature->global_signature, signed_comment, *key)) return fail(kSignatureVerificationFailed);
  return success();
}

}  // namespace qvl
