// The launcher's built-in configuration: identity, the one window, package
// information and updater settings. Everything here is fixed when the program
// is built; nothing is read from outside the program at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace qvl::config {

inline constexpr std::string_view kProductName = "Quorvale";
inline constexpr std::string_view kVersion = "0.22.12";
inline constexpr std::string_view kBundleIdentifier = "com.quorvale.launcher";
inline constexpr std::string_view kPackageName = "qvl_launcher";
inline constexpr std::string_view kAuthors = "Brindlecove";
inline constexpr std::string_view kDescription = "A launcher and patcher for Quorvale";
// The installer kind recorded by packaging, and the bundle type it reports.
inline constexpr std::string_view kInstallerKind = "NSS";
inline constexpr std::string_view kBundleType = "nsis";

// The properties of window "main" that differ from a plain window's, plus
// those the shell acts on. Every property not named keeps the shell default.
struct WindowConfig {
  std::string label;
  std::string url;  // page inside the asset table
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool visible = true;
  bool decorations = true;
  bool focus = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool devtools = false;
  bool use_https_scheme = false;
  bool incognito = false;
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;         // the window list holds this one record
  std::string dev_url;              // build-time only; the program never contacts it
  std::string frontend_dist;        // build-time only
  std::vector<std::string> icons;   // packaging icon files, in order
  Json plugins;                     // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

// The update feed URL with its two placeholders, and the public key file in
// base64, as set for this build.
std::string update_endpoint();
std::string update_pubkey();

// The version this program reports and its updater compares: kVersion, except
// in a test build of a "newer" launcher, which links another definition.
std::string_view launcher_version();

// Whether this build ships (QVL_RELEASE): its update feed must be https
// with certificate checks. Development builds may also use http on loopback.
bool is_release_build();

// Parses "MAJOR.MINOR.PATCH" without pre-release or build parts.
bool parse_semantic_version(std::string_view text, SemanticVersion& out);

AppConfig make_app_config();
PackageInfo make_package_info();

}  // namespace qvl::config
