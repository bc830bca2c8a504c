/*
 * Checks to_json_text from both sides: one test compares its output with exact expected text, the
 * other parses that text back and asks for the very same double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

namespace qvl {
namespace {

TEST(JsonText, CompactWithShortestDoubles) {
  struct Case {
    Json value;
    const char* text;
  };
  // JSON has no spelling for infinity or NaN, so both become null. Object keys keep the order they
  // were given in, "b" before "a".
  const Case cases[] = {
      {Json(0.0), "0"},
      {Json(1234.5), "1234.5"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(5e-324), "5e-324"},
      {Json(1e21), "1e+21"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::nan("")), "null"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json("a\"b\\c\n\xC3\xA9"), R"("a\"b\\c\né")"},
      {Json{{"b", 1}, {"a", Json::array({true, nullptr, 2.5})}}, R"({"b":1,"a":[true,null,2.5]})"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text);
}

TEST(JsonText, EveryDoubleReadsBack) {
  // A spread of magnitudes, including values where a fixed-precision writer
  // would print more digits than needed.
  for (double v : {9.999999999999999e22, 1.7976931348623157e308, 2.2250738585072014e-308, 123456.789e-3,
                   1.0 / 3.0, 4.35, 0.000123}) {
    // The comparison is exact, without a tolerance, so a single lost digit fails.
    EXPECT_EQ(Json::parse(to_json_text(Json(v))).get<double>(), v);
  }
}

}  // namespace
}  // namespace qvl
