/*
 * Gathers facts about the machine from sysconf, CPUID, the os-release files, uname and gethostname
 * into one MachineFacts. Each reader handles its own failure by returning nullopt or an empty
 * string, so one missing fact does not stop the others. The parsing of os-release text is kept
 * apart from reading the files and works on any text given to it.
 */
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/machine_facts.h"

namespace qvl::platform {

namespace {

std::optional<std::uint32_t> read_logical_processors() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which must not be cast into a huge count.
  if (online < 0 || online > static_cast<long>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(online);
}

// Extended functions 80000002H..80000004H give 48 bytes: EAX, EBX, ECX, EDX of
// each function in turn, little-endian, cut at the first zero byte.
std::optional<std::string> read_processor_brand() {
#if defined(__x86_64__) || defined(__i386__)
  constexpr unsigned kFirstBrandFunction = 0x80000002u;
  constexpr unsigned kLastBrandFunction = 0x80000004u;
  // The highest extended function has to be checked first, since the brand functions may be asked
  // for only where the processor offers them.
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < kLastBrandFunction) return std::nullopt;
  std::array<char, 48> bytes{};
  for (unsigned function = kFirstBrandFunction; function <= kLastBrandFunction; ++function) {
    std::array<unsigned, 4> regs{};
    __cpuid(function, regs[0], regs[1], regs[2], regs[3]);
    // Function 80000003H, for example, fills bytes 16 to 31.
    std::memcpy(bytes.data() + (function - kFirstBrandFunction) * 16, regs.data(), 16);
  }
  // The text may fill all 48 bytes and leave no terminator, so the length is bounded by the array.
  return std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
#else
  return std::nullopt;
#endif
}

std::string read_file_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system's own file wins; the vendor's copy is the fallback that the
// os-release rules name.
std::string read_os_long_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::string text = read_file_text(path);
    // Only a missing or empty file leads on to the next path; a file with text but no PRETTY_NAME
    // gives an empty result.
    if (!text.empty()) return os_release_pretty_name(text);
  }
  return {};
}

std::string read_kernel_version() {
  utsname names{};
  if (uname(&names) != 0) return {};
  return std::string(names.release, strnlen(names.release, sizeof names.release));
}

std::string read_host_name() {
  std::array<char, 256> name{};
  // One byte is held back and stays zero, so a name that was cut short still ends.
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data(), strnlen(name.data(), name.size()));
}

// Shell-style value: inside double quotes only \" \\ \$ and \` are escapes,
// single quotes take everything literally, and unquoted text may escape any
// character.
std::string unquote_shell_value(std::string_view raw) {
  constexpr std::string_view kDoubleQuotedEscapes = "\"\\$`";
  std::string value;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool has_next = i + 1 < raw.size();
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && has_next && quote == 0) {
      value.push_back(raw[++i]);
    } else if (c == '\\' && has_next && quote == '"' && kDoubleQuotedEscapes.find(raw[i + 1]) != std::string_view::npos) {
      value.push_back(raw[++i]);
    } else {
      // A backslash that escapes nothing is kept: within double quotes, a\$b becomes a$b, but a\nb
      // stays as it is.
      value.push_back(c);
    }
  }
  return value;
}

}  // namespace

// Goes through the text line by line, accepting CRLF endings and a last line without a newline.
// The key must start the line, and a later assignment replaces an earlier one, as it would in a
// shell.
std::string os_release_pretty_name(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  std::string found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kKey.size()) == kKey) found = unquote_shell_value(line.substr(kKey.size()));
  }
  return found;
}

MachineFacts read_machine_facts() {
  MachineFacts facts;
  facts.logical_processors = read_logical_processors();
  // An unknown or zero processor count leaves the brand unset as well.
  if (facts.logical_processors.value_or(0) >= 1) facts.processor_brand = read_processor_brand();
  facts.os_long_version = read_os_long_version();
  facts.kernel_version = read_kernel_version();
  facts.host_name = read_host_name();
  return facts;
}

}  // namespace qvl::platform
