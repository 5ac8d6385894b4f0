/*
 * Checks that is_valid_utf8 and utf8_name agree on which byte strings are well-formed UTF-8, and
 * that printable_name keeps valid names while replacing bad bytes. Each NameCase row drives one
 * parameterized run: utf8_name must hand back the same bytes when valid and EILSEQ when not.
 */
#include "fuse/name_rule.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vorn::fuse {
namespace {

// label names the instantiated test; valid is the expected answer of both functions.
struct NameCase {
  const char* label;
  std::string bytes;
  bool valid;
};

class NameRuleTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRuleTest, AcceptsExactlyWellFormedUtf8) {
  const NameCase& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  auto name = utf8_name(c.bytes);
  // Asserted, not expected, so the branch below only dereferences or reads error() on the side
  // that exists.
  ASSERT_EQ(name.has_value(), c.valid);
  if (c.valid) {
    EXPECT_EQ(*name, c.bytes);
  } else {
    EXPECT_EQ(name.error(), EILSEQ);
  }
}

// Rows sit on the edges of the rules: longest and highest sequences, overlong forms, surrogates,
// bad leads and truncation.
INSTANTIATE_TEST_SUITE_P(
    Names, NameRuleTest,
    ::testing::Values(NameCase{"ascii", "report.txt", true},
                      NameCase{"empty", "", true},
                      NameCase{"two_byte", "caf\xC3\xA9", true},
                      NameCase{"three_byte", "\xE2\x82\xAC", true},
                      NameCase{"four_byte", "\xF0\x9F\x98\x80", true},
                      NameCase{"highest_code_point", "\xF4\x8F\xBF\xBF", true},
                      NameCase{"last_before_surrogates", "\xED\x9F\xBF", true},
                      NameCase{"latin1_byte", "caf\xE9", false},
                      NameCase{"lone_continuation", "\x80", false},
                      NameCase{"overlong_slash", "\xC0\xAF", false},
                      NameCase{"overlong_three_byte", "\xE0\x80\xAF", false},
                      NameCase{"overlong_four_byte", "\xF0\x80\x80\xAF", false},
                      NameCase{"surrogate", "\xED\xA0\x80", false},
                      NameCase{"past_u10ffff", "\xF4\x90\x80\x80", false},
                      NameCase{"lead_f5", "\xF5\x80\x80\x80", false},
                      NameCase{"truncated_at_end", "ab\xE2\x82", false},
                      NameCase{"bad_third_byte", "\xE2\x82\x41", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PrintableName, KeepsValidNamesAndReplacesBadBytes) {
  EXPECT_EQ(printable_name("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literal is split so the hex escape does not take in the following b; the one bad byte
  // becomes three bytes.
  EXPECT_EQ(printable_name("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace vorn::fuse
