// The user's key is 32 random bytes in "user-data.key" in the launcher's
// folder of the user's configuration directory, mode 0600 in a folder of mode
// 0700, apart from launcher.db so that a copy of the data folder alone does
// not carry what it needs to read the token.
#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "common/text.h"
#include "platform/data_protection.h"
#include "platform/linux/file_descriptor.h"

namespace qvl::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyFolder = "com.quorvale.launcher";
constexpr const char* kKeyFileName = "user-data.key";
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

// Wiped when it goes out of scope, so no copy of the key outlives its use.
struct UserKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  UserKey() = default;
  UserKey(const UserKey&) = delete;
  UserKey& operator=(const UserKey&) = delete;
  ~UserKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

Result<void> ensure_sodium() {
  static const int init_result = sodium_init();  // thread-safe and idempotent
  if (init_result < 0) return fail("the cryptography library could not be initialised");
  return success();
}

const char* home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
  return nullptr;
}

Result<fs::path> key_folder() {
  // Relative values are invalid by the base-directory rules and are ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg) / kKeyFolder;
  if (const char* home = home_dir()) return fs::path(home) / ".config" / kKeyFolder;
  return fail("no home directory is known for this user");
}

Error key_error(const fs::path& key_file, const std::string& what) {
  return fail(fmt::format("user key {}: {}", quote_text(key_file.native()), what));
}

Result<void> read_exact(int fd, unsigned char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::read(fd, out + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return fail("the file is shorter than a key");
    done += static_cast<std::size_t>(got);
  }
  return success();
}

Result<void> write_all(int fd, const unsigned char* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t put = ::write(fd, data + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(os_error_text(errno));
    done += static_cast<std::size_t>(put);
  }
  return success();
}

// Reads the key; ENOENT is reported through `missing` rather than as an error.
// A key file that is not a regular file of this user, private to them and of
// the right size is refused: its key could be known to someone else. It is
// opened without blocking, so that a FIFO in its place is refused at once
// instead of stopping the calling (window) thread until someone writes to it.
Result<void> read_key(const fs::path& key_file, UserKey& key, bool& missing) {
  missing = false;
  FileDescriptor file(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.is_open()) {
    if (errno == ENOENT) {
      missing = true;
      return success();
    }
    return key_error(key_file, os_error_text(errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return key_error(key_file, os_error_text(errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return key_error(key_file, "not a file private to this user");
  }
  if (info.st_size != static_cast<off_t>(kKeyBytes)) return key_error(key_file, "not a key");
  if (auto read = read_exact(file.get(), key.bytes.data(), key.bytes.size()); !read) {
    return key_error(key_file, read.error());
  }
  return success();
}

Result<void> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return success();
}

// Writes a new key to a private temporary file and links it into place, so
// that a reader never sees a partial key and two launchers starting together
// agree on one key: the one whose link came first.
Result<void> create_key(const fs::path& key_file) {
  if (auto made = make_private_folder(key_file.parent_path()); !made) return key_error(key_file, made.error());
  UserKey fresh;
  crypto_aead_xchacha20poly1305_ietf_keygen(fresh.bytes.data());
  fs::path temp = key_file;
  temp += fmt::format(".{}.{:08x}", ::getpid(), randombytes_random());
  {
    FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.is_open()) return key_error(temp, os_error_text(errno));
    auto written = write_all(file.get(), fresh.bytes.data(), fresh.bytes.size());
    if (written && ::fsync(file.get()) != 0) written = fail(os_error_text(errno));
    if (!written) {
      ::unlink(temp.c_str());
      return key_error(temp, written.error());
    }
  }
  int linked = ::link(temp.c_str(), key_file.c_str());
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) return key_error(key_file, os_error_text(link_errno));
  return success();
}

Result<void> load_key(UserKey& key, bool create_when_missing) {
  if (auto ready = ensure_sodium(); !ready) return ready;
  auto folder = key_folder();
  if (!folder) return std::move(folder).take_error();
  fs::path key_file = *folder / kKeyFileName;
  bool missing = false;
  if (auto read = read_key(key_file, key, missing); !read) return read;
  if (!missing) return success();
  if (!create_when_missing) return key_error(key_file, "no key has been created for this user");
  if (auto created = create_key(key_file); !created) return created;
  if (auto read = read_key(key_file, key, missing); !read) return read;
  if (missing) return key_error(key_file, "the key vanished after it was created");
  return success();
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool is_protected_text(std::string_view stored) { return stored.starts_with(kProtectedMarker); }

Result<std::string> protect_for_user(std::string_view secret) {
  UserKey key;
  if (auto loaded = load_key(key, true); !loaded) return std::move(loaded).take_error();
  // nonce, then ciphertext with its tag; the marker is bound as associated data
  std::string sealed(kNonceBytes + secret.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long sealed_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealed_length, bytes_of(secret), secret.size(),
                                             bytes_of(kProtectedMarker), kProtectedMarker.size(), nullptr, nonce,
                                             key.bytes.data());
  std::string encoded(sodium_base64_ENCODED_LEN(sealed.size(), kBase64Variant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes_of(sealed), sealed.size(), kBase64Variant);
  encoded.resize(encoded.size() - 1);  // the encoder's closing NUL
  return std::string(kProtectedMarker) + encoded;
}

Result<std::string> unprotect_for_user(std::string_view protected_text) {
  if (!is_protected_text(protected_text)) return fail("not a protected text");
  std::string_view encoded = protected_text.substr(kProtectedMarker.size());
  std::string sealed(encoded.size(), '\0');
  std::size_t sealed_length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(sealed.data()), sealed.size(), encoded.data(),
                        encoded.size(), nullptr, &sealed_length, nullptr, kBase64Variant) != 0 ||
      sealed_length < kNonceBytes + kTagBytes) {
    return fail("the protected text is damaged");
  }
  UserKey key;
  if (auto loaded = load_key(key, false); !loaded) return std::move(loaded).take_error();
  const auto* nonce = bytes_of(sealed);
  std::string secret(sealed_length - kNonceBytes - kTagBytes, '\0');
  unsigned long long secret_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(secret.data()), &secret_length,
                                                 nullptr, nonce + kNonceBytes, sealed_length - kNonceBytes,
                                                 bytes_of(kProtectedMarker), kProtectedMarker.size(), nonce,
                                                 key.bytes.data()) != 0) {
    return fail("the protected text was not protected for this user on this machine");
  }
  return secret;
}

}  // namespace qvl::platform
