// The news-feed fetch: the body of an RSS URL as text.
#pragma once

#include <string>

#include "common/result.h"

namespace qvl {
Result<std::string> fetch_rss(const std::string& url);
}
