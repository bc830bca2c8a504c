// The updater component: built from the application's configuration, it asks
// the update feed for a newer release, downloads a release into memory and
// verifies its minisign signature, stages a verified package beside the
// launcher, tries whether it starts here, and installs it. Each call
// runs to its end on the calling thread; an Updater holds no state between
// calls and may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/app_config.h"
#include "platform/executable_update.h"
#include "updater/release.h"
#include "updater/update_fetch.h"

namespace qvl {

inline constexpr const char* kNoUpdaterEndpoints = "Updater does not have any endpoints set.";
inline constexpr const char* kNoUpdaterPublicKey = "Updater does not have a public key set.";
inline constexpr const char* kDownloadStatusPrefix = "Download request failed with status: ";
// Replaces the configured endpoint in development builds only, so that a test
// can point a real launcher at a feed on loopback.
inline constexpr const char* kUpdateEndpointVariable = "QVL_UPDATE_ENDPOINT";
// The component's name and version, in its user agent.
inline constexpr const char* kUpdaterUserAgent = "qvl-updater/1.0.0";

struct UpdaterOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A check or download that receives nothing for this long ends with an error.
  std::chrono::seconds stall_timeout{30};
  // The package is held whole in memory: a longer one is refused.
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // Only a development build may fetch over plain http, and only on loopback.
  bool allow_loopback_http = !config::is_release_build();
  // How long a new build's trial start may take. Generous: a build started
  // under a sanitizer on a busy machine takes seconds to load its libraries.
  std::chrono::milliseconds trial_start_limit{60'000};
};

// Package bytes whose signature was checked, and the version of the release
// they came as; only the updater makes them, so nothing else can be installed.
class VerifiedPackage {
 public:
  std::string_view bytes() const { return bytes_; }
  const std::string& version() const { return version_; }

 private:
  friend class Updater;
  VerifiedPackage(std::string bytes, std::string version) : bytes_(std::move(bytes)), version_(std::move(version)) {}
  std::string bytes_;
  std::string version_;
};

class Updater {
 public:
  // From the configuration's `updater` settings (endpoints, public key) and
  // its version, for this platform's target and architecture.
  static Result<Updater> create(const config::AppConfig& config, const UpdaterOptions& options);

  // The newest release when it is newer than the configured version; none
  // when the feed has nothing newer (204, or an equal or older version).
  Result<std::optional<Release>> check() const;

  // Downloads the release: `on_piece` runs for every piece before it is
  // kept, `on_complete` once the body is whole; then the signature is
  // verified against the configured key.
  Result<VerifiedPackage> download(const Release& release, const PieceObserver& on_piece,
                                   const std::function<void()>& on_complete) const;

  // Writes the package where its install takes it from, for the launcher at
  // `executable`; nothing at that path changes.
  Result<platform::StagedPackage> stage(const VerifiedPackage& package, const std::filesystem::path& executable) const;

  // Success when the staged package is a program this machine runs and, where
  // it is the launcher itself, its trial start shows its release's version;
  // else the refusal. Installing a refused package would leave no launcher
  // that starts, and so would installing it again.
  Result<void> check_starts_here(const VerifiedPackage& package, const platform::StagedPackage& staged) const;

  // Puts the staged package in place as the package's release.
  Result<platform::PackageInstall> install(platform::StagedPackage staged, const VerifiedPackage& package) const;

 private:
  Updater() = default;
  FetchLimits limits(std::uint64_t max_body_bytes) const;

  std::vector<std::string> endpoints_;  // placeholders filled in
  std::string public_key_;
  SemanticVersion current_version_;
  std::string platform_key_;  // "linux-x86_64"
  UpdaterOptions options_;
};

}  // namespace qvl
