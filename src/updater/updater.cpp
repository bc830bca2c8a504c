/*
 * Carries an update through steps that hand values on: a feed reply becomes a Release, the Release
 * becomes signature-checked bytes, and those bytes become a staged package that is tried and
 * installed. Settings are read once, at creation, where the endpoint addresses are also filled in
 * and checked, so the later steps work from ready URLs. Both fetching steps draw their limits from
 * the same options and differ in the body size they accept. install does not run the trial start
 * itself, so the caller has to do that between staging and installing.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include <cstdlib>

#include "files/http_transport.h"
#include "updater/minisign.h"
#include "updater/trial_start.h"

namespace qvl {

namespace {

// A release JSON is a few hundred bytes; this bounds a feed that misbehaves.
constexpr std::uint64_t kMaxReleaseJsonBytes = 1024 * 1024;

// The configured endpoints, or in a development build the one the
// environment names instead.
Result<std::vector<std::string>> configured_endpoints(const Json& settings) {
  // Looked at before the settings, so a development build with the variable set needs no
  // configured endpoints. The variable replaces the whole list, and its address still passes the
  // check in create.
  if (!config::is_release_build()) {
    if (const char* endpoint = std::getenv(kUpdateEndpointVariable); endpoint && *endpoint) {
      return std::vector<std::string>{endpoint};
    }
  }
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) return fail(kNoUpdaterEndpoints);
  std::vector<std::string> urls;
  for (const auto& endpoint : *endpoints) {
    // One entry that is not text fails the whole list instead of being skipped; dump shows it as
    // JSON, so the number 5 appears as 5.
    if (!endpoint.is_string()) return fail(fmt::format("The updater endpoint {} is not text", endpoint.dump()));
    urls.push_back(endpoint.get<std::string>());
  }
  return urls;
}

// Has three outcomes: an error, an empty optional for "nothing newer", or a release. The first two
// must stay apart, because check goes on to the next endpoint only after an error.
Result<std::optional<Release>> ask_feed(const std::string& url, const FetchLimits& limits,
                                        const std::string& platform_key, const SemanticVersion& current) {
  auto reply = fetch({url, "application/json", kUpdaterUserAgent}, limits);
  if (!reply) return std::move(reply).take_error();
  // A 204 is a success without a body, so it has to return before the body reaches read_release.
  if (reply->status == 204) return std::optional<Release>();
  if (!is_success_status(reply->status)) {
    return fail(fmt::format("{}: the feed answered {}", kInvalidReleaseJson, http_status_text(reply->status)));
  }
  auto release = read_release(reply->body, platform_key);
  if (!release) return std::move(release).take_error();
  // Equal versions count as nothing newer: at 1.4.0, a feed offering 1.4.0 or 1.3.9 gives none,
  // and 1.4.1 gives a release.
  if (compare_precedence(release->semantic_version, current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

}  // namespace

Result<Updater> Updater::create(const config::AppConfig& config, const UpdaterOptions& options) {
  // Static, so that `found` can point at it safely. An absent or non-object "updater" entry then
  // reads as empty settings and ends in the ordinary errors below.
  static const Json kNoSettings = Json::object();
  const Json* found = &kNoSettings;
  if (config.plugins.is_object()) {
    auto entry = config.plugins.find("updater");
    if (entry != config.plugins.end() && entry->is_object()) found = &*entry;
  }
  const Json& settings = *found;
  auto endpoints = configured_endpoints(settings);
  if (!endpoints) return std::move(endpoints).take_error();
  auto public_key = settings.find("pubkey");
  if (public_key == settings.end() || !public_key->is_string()) return fail(kNoUpdaterPublicKey);
  auto current = read_semantic_version(config.version);
  if (!current) return fail(fmt::format("The configured version {} is not a semantic version: {}", config.version,
                                        current.error()));

  Updater updater;
  updater.options_ = options;
  updater.public_key_ = public_key->get<std::string>();
  updater.current_version_ = std::move(*current);
  updater.platform_key_ = fmt::format("{}-{}", platform::update_target(), platform::update_arch());
  for (const auto& endpoint : *endpoints) {
    std::string url = fill_endpoint(endpoint, config.version, platform::update_target(), platform::update_arch());
    // Checked after filling, since the placeholders are part of the address until then. One
    // refused address fails creation, even when the others would pass.
    if (auto allowed = check_fetch_address(url, options.allow_loopback_http); !allowed) {
      return std::move(allowed).take_error();
    }
    updater.endpoints_.push_back(std::move(url));
  }
  return updater;
}

FetchLimits Updater::limits(std::uint64_t max_body_bytes) const {
  return FetchLimits{.connect_timeout = options_.connect_timeout,
                     .stall_timeout = options_.stall_timeout,
                     .max_body_bytes = max_body_bytes,
                     .allow_loopback_http = options_.allow_loopback_http};
}

// Every endpoint in order until one answers; the last one's error otherwise.
Result<std::optional<Release>> Updater::check() const {
  // The starting error is what an empty list would return; create refuses such a list, so the loop
  // overwrites it.
  Result<std::optional<Release>> answer = fail(kNoUpdaterEndpoints);
  for (const auto& url : endpoints_) {
    answer = ask_feed(url, limits(kMaxReleaseJsonBytes), platform_key_, current_version_);
    // "Nothing newer" is an answer too: if the first of two endpoints replies 204, the second is
    // not asked.
    if (answer) return answer;
  }
  return answer;
}

Result<VerifiedPackage> Updater::download(const Release& release, const PieceObserver& on_piece,
                                          const std::function<void()>& on_complete) const {
  auto reply = fetch({release.download_url, "application/octet-stream", kUpdaterUserAgent},
                     limits(options_.max_package_bytes), on_piece);
  if (!reply) return std::move(reply).take_error();
  if (!is_success_status(reply->status)) {
    return fail(fmt::format("`{}{}`", kDownloadStatusPrefix, http_status_text(reply->status)));
  }
  // Runs before the signature check, so it reports a whole body, not an accepted one; an error can
  // still follow.
  on_complete();
  if (auto verified = verify_minisign(public_key_, release.signature, reply->body); !verified) {
    return std::move(verified).take_error();
  }
  // The body is moved, so a package of up to max_package_bytes is not held twice. The version is
  // the one the feed named, which the trial start later compares with the build.
  return VerifiedPackage(std::move(reply->body), release.version);
}

Result<platform::StagedPackage> Updater::stage(const VerifiedPackage& package,
                                               const std::filesystem::path& executable) const {
  return platform::stage_update_package(executable, package.bytes());
}

Result<void> Updater::check_starts_here(const VerifiedPackage& package, const platform::StagedPackage& staged) const {
  // Its headers first: what they show is said more exactly than a failed start.
  if (auto runnable = platform::check_runnable_here(package.bytes()); !runnable) return runnable;
  auto build = staged.launcher_build();
  // Without a launcher build to start, the header check above decides alone.
  if (!build) return success();
  return check_trial_start(*build, package.version(), options_.trial_start_limit);
}

Result<platform::PackageInstall> Updater::install(platform::StagedPackage staged,
                                                  const VerifiedPackage& package) const {
  return platform::install_staged_package(std::move(staged), package.version());
}

}  // namespace qvl
