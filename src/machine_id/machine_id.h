// A stable identifier of this computer: 32 lowercase hexadecimal digits.
#pragma once

#include <string>

namespace qvl {
std::string get_machine_id();
}
