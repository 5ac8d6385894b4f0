/*
 * Checks append_quoted, which wraps a string in double quotes and escapes only the quote, the
 * backslash and bytes below 0x20, and Writer, whose chained calls build one JSON text and insert
 * the commas and colons themselves.
 */
#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace vorn::json {
namespace {

struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view written;
};

class StringEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(StringEscaping, EscapesOnlyQuoteBackslashAndControls) {
  std::string out;
  append_quoted(out, GetParam().text);
  EXPECT_EQ(out, GetParam().written);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Json, StringEscaping,
    testing::Values(
        EscapeCase{"plain", "abc", R"("abc")"},
        EscapeCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
        EscapeCase{"named_controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        EscapeCase{"other_controls_lower_hex", "\x01\x1f\x0b"sv, R"("\u0001\u001f\u000b")"},
        EscapeCase{"nul", "a\0b"sv, R"("a\u0000b")"},
        EscapeCase{"solidus_delete_and_non_ascii_unchanged", "/\x7f\xc3\xa9\xe2\x82\xac",
                   "\"/\x7f\xc3\xa9\xe2\x82\xac\""}),
    [](const auto& info) { return std::string(info.param.name); });

// u64 takes the whole unsigned 64-bit range, empty objects and arrays nest inside an array, and
// raw puts its text in unchanged as a member value.
TEST(Writer, SeparatesMembersAndElementsInGivenOrder) {
  Writer w;
  w.begin_object()
      .key("z").begin_array().u64(1).u64(18446744073709551615u).begin_object().end_object()
      .begin_array().end_array().end_array()
      .key("a").null()
      .key("m").boolean(false)
      .key("n").i64(-3)
      .key("r").raw(R"({"k":[]})")
      .end_object();
  EXPECT_EQ(w.text(),
            R"({"z":[1,18446744073709551615,{},[]],"a":null,"m":false,"n":-3,"r":{"k":[]}})");
}

}  // namespace
}  // namespace vorn::json
