// The five facts of this computer that its identifier is built from, read
// afresh on every call. Each fact is empty (or absent) when the system does
// not report it; nothing here fails. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::platform {

struct MachineFacts {
  std::optional<std::uint32_t> logical_processors;  // absent when not reported
  // The processor's brand bytes up to the first zero byte, untrimmed and not
  // yet checked for UTF-8; absent when the processor has no brand string.
  std::optional<std::string> processor_brand;
  std::string os_long_version;  // the system's full product name
  std::string kernel_version;   // the kernel's release or build number
  std::string host_name;
};

MachineFacts read_machine_facts();

// The PRETTY_NAME value of an os-release file's text, unquoted and unescaped;
// empty when the text has none. Exposed so its quoting rules can be tested.
std::string os_release_pretty_name(std::string_view os_release_text);

}  // namespace qvl::platform
