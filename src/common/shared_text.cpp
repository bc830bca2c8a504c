/*
 * Backs a SharedText that holds no text with one static empty string, so str() can return a
 * reference.
 */
#include "common/shared_text.h"

#include <ostream>

namespace qvl {

const std::string& SharedText::empty_text() {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

}  // namespace qvl
