// A stable identifier of this computer: the XXH3-128 digest (seed 0) of an
// identity text built from five system facts, as 32 lowercase hexadecimal
// digits. Nothing is cached or written; every call reads the facts afresh and
// never fails. Any thread may call these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine_facts.h"

namespace qvl {

std::string get_machine_id();

// The five fields joined by ":" (always four separators): processor count,
// brand, long system version (with the Windows 11 rename), kernel version,
// host name. A pure function of the facts.
std::string machine_identity_text(const platform::MachineFacts& facts);

// "Windows 10 " becomes "Windows 11 " everywhere in `product_name` when
// `build_number` reads as an unsigned decimal (optional leading "+") of 22000
// or more.
std::string adjust_for_windows_11(std::string_view product_name, std::string_view build_number);

// The canonical text of a 128-bit digest: high 64 bits, then low 64 bits,
// 32 lowercase digits with leading zeros kept.
std::string digest_hex(std::uint64_t high64, std::uint64_t low64);

std::string xxh3_128_hex(std::string_view bytes);

}  // namespace qvl
