#include "machine_id/machine_id.h"

namespace qvl {
std::string get_machine_id() { return "00000000000000000000000000000000"; }
}  // namespace qvl
