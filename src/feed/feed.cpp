#include "feed/feed.h"

namespace qvl {
Result<std::string> fetch_rss(const std::string&) {
  return fail("the news feed is not available in this build yet");
}
}  // namespace qvl
