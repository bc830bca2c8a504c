/*
 * Assembles the launcher's configuration and package information from constants fixed at build
 * time. make_app_config and make_package_info both take the version from launcher_version(), but
 * only the second parses it, so a malformed one shows up there as an exception. The updater's
 * settings travel as JSON under plugins, not as typed fields.
 */
#include "config/app_config.h"

#include <charconv>
#include <stdexcept>

#include "config/build_settings.h"

namespace qvl::config {

std::string update_endpoint() {
  // Plain concatenation, not fmt, so the doubled braces stay in the URL as written.
  return std::string("https://") + kUpdateHost +
         "/api/launcher/update?target={{target}}&current_version={{current_version}}";
}

std::string update_pubkey() { return kUpdatePubkey; }

bool is_release_build() { return kReleaseBuild; }

static bool parse_part(std::string_view& rest, unsigned& out, bool last) {
  auto end = last ? rest.size() : rest.find('.');
  if (end == std::string_view::npos || end == 0) return false;
  auto part = rest.substr(0, end);
  if (part.size() > 1 && part[0] == '0') return false;  // no leading zeros
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // Refuses a number too large for unsigned as well as stray characters after the digits.
  if (ec != std::errc() || ptr != part.data() + part.size()) return false;
  rest.remove_prefix(last ? end : end + 1);
  return true;
}

bool parse_semantic_version(std::string_view text, SemanticVersion& out) {
  // The parts must be read in this order, as each call shortens `text` for the next. On failure
  // `out` may already hold the earlier parts.
  return parse_part(text, out.major, false) && parse_part(text, out.minor, false) &&
         parse_part(text, out.patch, true) && text.empty();
}

static WindowConfig make_main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.width = 970;
  w.height = 700;
  w.resizable = false;
  w.maximizable = false;
  w.title = "Quorvale Launcher";
  return w;
}

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = launcher_version();
  c.identifier = kBundleIdentifier;
  c.main_window = make_main_window();
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  Json updater = Json::object();
  updater["endpoints"] = Json::array({update_endpoint()});
  updater["pubkey"] = update_pubkey();
  c.plugins = Json::object();
  c.plugins["updater"] = std::move(updater);
  return c;
}

PackageInfo make_package_info() {
  PackageInfo p;
  p.name = kProductName;
  if (!parse_semantic_version(launcher_version(), p.version)) {
    throw std::runtime_error("the built-in version is not a semantic version");
  }
  p.authors = kAuthors;
  p.description = kDescription;
  p.package_name = kPackageName;
  return p;
}

}  // namespace qvl::config
