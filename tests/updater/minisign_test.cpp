// Verification of real minisign signatures made with libsodium: the test key,
// keys made on the spot, and damaged signatures and packages.
#include <gtest/gtest.h>

#include "support/minisign_signer.h"
#include "updater/minisign.h"

namespace qvl {
namespace {

using test::MinisignSigner;
using test::from_base64;
using test::to_base64;
using Algorithm = MinisignSigner::Algorithm;

// The damage cases cut this text by position: flipping the lowest bit of byte 3 turns `/bin` into
// `/cin`, and dropping byte 0 takes away the `#`.
const std::string kPackage = "#!/bin/sh\necho a newer launcher\n";

// The signature file with its line `index` (0-based) replaced.
std::string with_line(const std::string& signature_base64, std::size_t index, const std::string& line) {
  std::string file = from_base64(signature_base64);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < file.size();) {
    // Counts on a newline at the end of the last line too, since both the cut and the step to the
    // next line start from the newline found.
    auto end = file.find('\n', at);
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  // The index has to name a line the file has. The cases replace 1, the signature line, and 2, the
  // trusted comment.
  lines[index] = line;
  std::string rebuilt;
  for (const auto& l : lines) rebuilt += l + "\n";
  return to_base64(rebuilt);
}

// The base64 key line of a public key file given in base64.
std::string key_line_of(const std::string& public_key_base64) {
  std::string file = from_base64(public_key_base64);
  // Without a newline, find() gives npos, and npos + 1 wraps to 0, so a text of a single line
  // comes back whole.
  std::string line = file.substr(file.find('\n') + 1);
  return line.substr(0, line.find('\n'));
}

TEST(Minisign, TheTestKeyFilesBelongTogether) {
  MinisignSigner signer = MinisignSigner::test_key();
  // Only the key lines are compared, because the comment line above a key is free text and may
  // differ between two files of the same key.
  EXPECT_EQ(key_line_of(signer.public_key_base64()), key_line_of(QVL_TEST_PUBKEY))
      << "the private and public test keys under tests/keys are not one pair";
}

TEST(Minisign, AcceptsPlainAndPrehashedSignaturesOfTheKey) {
  MinisignSigner signer = MinisignSigner::test_key();
  for (auto algorithm : {Algorithm::Plain, Algorithm::Prehashed}) {
    // The empty package is a case of its own: it has a valid signature like other data and must
    // not be taken for a missing package.
    for (const std::string& data : {kPackage, std::string()}) {
      auto verified = verify_minisign(signer.public_key_base64(), signer.sign(data, algorithm), data);
      EXPECT_TRUE(verified) << (verified ? "" : verified.error());
    }
  }
}

TEST(Minisign, RefusesEveryForgeryAndDamage) {
  MinisignSigner signer = MinisignSigner::test_key();
  const std::string key = signer.public_key_base64();
  const std::string good = signer.sign(kPackage);
  // The second line of the signature file, without its newline. Decoded, it holds two algorithm
  // letters, the eight bytes of the key id and the 64 bytes of the signature, 74 bytes in all.
  std::string signature_line = from_base64(good).substr(from_base64(good).find('\n') + 1);
  signature_line = signature_line.substr(0, signature_line.find('\n'));
  std::string signature_bytes = from_base64(signature_line);

  std::string tampered = kPackage;
  tampered[3] ^= 0x01;
  std::string other_algorithm = signature_bytes;
  // Signatures begin with `Ed` (plain) or `ED` (prehashed). `Ex` is neither, so the algorithm has
  // to be refused before the signature is checked.
  other_algorithm[1] = 'x';
  std::string other_key_algorithm = from_base64(from_base64(key).substr(from_base64(key).find('\n') + 1));
  other_key_algorithm[0] = 'E';
  // `ED` is a known algorithm for a signature, but a public key is marked `Ed` in both modes, so
  // the key has to be refused as well.
  other_key_algorithm[1] = 'D';

  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string data;
    const char* error;
  };
  // A fresh key has an id of its own and fails as a mismatch; given the id of the test key, it
  // passes that comparison and must fail on the signature itself. The changed trusted comment
  // fails because the file's last line signs it too. The line cut to 40 characters is still proper
  // base64, but decodes to 30 bytes instead of 74, so its length has to be checked.
  const Case cases[] = {
      {"another key", key, MinisignSigner::fresh_key().sign(kPackage), kPackage, kSignatureKeyMismatch},
      {"another key posing as ours", key, MinisignSigner::fresh_key(signer.key_id()).sign(kPackage), kPackage,
       kSignatureVerificationFailed},
      {"prehashed by another key posing as ours", key,
       MinisignSigner::fresh_key(signer.key_id()).sign(kPackage, Algorithm::Prehashed), kPackage,
       kSignatureVerificationFailed},
      {"tampered package", key, good, tampered, kSignatureVerificationFailed},
      {"truncated package", key, good, kPackage.substr(1), kSignatureVerificationFailed},
      {"tampered trusted comment", key, with_line(good, 2, "trusted comment: timestamp:1\tfile:other"), kPackage,
       kSignatureVerificationFailed},
      {"unknown algorithm", key, with_line(good, 1, to_base64(other_algorithm)), kPackage,
       kUnexpectedSignatureAlgorithm},
      {"key of another algorithm", to_base64("untrusted comment: k\n" + to_base64(other_key_algorithm) + "\n"),
       good, kPackage, kUnexpectedSignatureAlgorithm},
      {"signature not base64", key, "not base64!", kPackage, kMinisignInvalidEncoding},
      {"signature file of two lines", key, to_base64("untrusted comment: x\n" + signature_line + "\n"), kPackage,
       kMinisignInvalidEncoding},
      {"signature line cut short", key, with_line(good, 1, signature_line.substr(0, 40)), kPackage,
       kMinisignInvalidEncoding},
      {"no trusted comment prefix", key, with_line(good, 2, "timestamp:1"), kPackage, kMinisignInvalidEncoding},
      {"key not base64", "%%%", good, kPackage, kMinisignInvalidEncoding},
      {"key without its comment line", to_base64(from_base64(key).substr(from_base64(key).find('\n') + 1)), good,
       kPackage, kMinisignInvalidEncoding},
      {"empty key", "", good, kPackage, kMinisignInvalidEncoding},
  };
  for (const auto& c : cases) {
    auto verified = verify_minisign(c.public_key, c.signature, c.data);
    // Has to stop the test here, because error() on the next line may only be read from a failed
    // result.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST(Minisign, ReadsFilesWithCarriageReturns) {
  MinisignSigner signer = MinisignSigner::test_key();
  std::string file = from_base64(signer.sign(kPackage));
  std::string crlf;
  // The trusted comment line gets a carriage return as well. It is covered by a signature, so the
  // reader has to drop the return before it checks that text.
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(signer.public_key_base64(), to_base64(crlf), kPackage));
}

}  // namespace
}  // namespace qvl
