#include "rest/utf8_lossy.hpp"

#include <gtest/gtest.h>

namespace vorn::rest {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                          // truncated two-byte sequence
      {"\xE2\x82", r},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},          // surrogate: each byte replaced
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace vorn::rest
