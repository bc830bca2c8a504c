// Minisign signatures made in tests, with the test key under tests/keys or
// with a key made on the spot: what a release's signer would produce, so the
// updater's verification is checked against real signatures. Test-only: the
// release key never enters the repository.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_files.h"

namespace qvl::test {

inline std::string to_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

inline std::string from_base64(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        " \n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    std::abort();  // the test's own data is broken
  }
  bytes.resize(length);
  return bytes;
}

class MinisignSigner {
 public:
  enum class Algorithm { Plain, Prehashed };

  // The key pair under tests/keys: the Ed25519 seed is the last 32 bytes of
  // the PKCS#8 private key; the key id is the public key file's.
  static MinisignSigner test_key() {
    std::filesystem::path keys = QVL_TEST_KEYS_DIR;
    std::string pem = read_bytes(keys / "update_test_key.pem");
    auto begin = pem.find('\n') + 1;
    std::string der = from_base64(pem.substr(begin, pem.find("-----END") - begin));
    std::string key_line = read_bytes(keys / "update_test_key.pub");
    key_line = key_line.substr(key_line.find('\n') + 1);
    std::string public_key = from_base64(key_line.substr(0, key_line.find('\n')));
    MinisignSigner signer;
    signer.seed_keys(der.substr(der.size() - crypto_sign_SEEDBYTES));
    signer.key_id_ = public_key.substr(2, 8);
    return signer;
  }

  // A fresh key pair with a key id of its own, or with `key_id` to pose as
  // another key.
  static MinisignSigner fresh_key(std::string key_id = "") {
    MinisignSigner signer;
    std::string seed(crypto_sign_SEEDBYTES, '\0');
    randombytes_buf(seed.data(), seed.size());
    signer.seed_keys(seed);
    if (key_id.empty()) {
      key_id.assign(8, '\0');
      randombytes_buf(key_id.data(), key_id.size());
    }
    signer.key_id_ = std::move(key_id);
    return signer;
  }

  const std::string& key_id() const { return key_id_; }

  // The public key file, in base64: what the launcher's configuration holds.
  std::string public_key_base64() const {
    std::string line = to_base64("Ed" + key_id_ + public_key_);
    return to_base64("untrusted comment: minisign public key\n" + line + "\n");
  }

  // The signature file of `data`, in base64: what the feed's "signature" holds.
  std::string sign(std::string_view data, Algorithm algorithm = Algorithm::Plain,
                   std::string trusted_comment = "timestamp:1700000000\tfile:qvl_launcher") const {
    std::string message(data);
    if (algorithm == Algorithm::Prehashed) {
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    std::string signature = detached(message);
    std::string global = detached(signature + trusted_comment);
    std::string line = to_base64((algorithm == Algorithm::Prehashed ? "ED" : "Ed") + key_id_ + signature);
    return to_base64("untrusted comment: signature from a test key\n" + line + "\ntrusted comment: " +
                     trusted_comment + "\n" + to_base64(global) + "\n");
  }

 private:
  void seed_keys(std::string_view seed) {
    if (sodium_init() < 0) std::abort();
    public_key_.assign(crypto_sign_PUBLICKEYBYTES, '\0');
    secret_key_.assign(crypto_sign_SECRETKEYBYTES, '\0');
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(public_key_.data()),
                             reinterpret_cast<unsigned char*>(secret_key_.data()),
                             reinterpret_cast<const unsigned char*>(seed.data()));
  }
  std::string detached(std::string_view message) const {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret_key_.data()));
    return signature;
  }

  std::string public_key_;
  std::string secret_key_;
  std::string key_id_;
};

}  // namespace qvl::test
