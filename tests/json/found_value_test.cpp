// The wording of the value found in "invalid type"/"invalid value" errors, shared by every
// reader built on the json layer.
#include <gtest/gtest.h>

#include <array>

#include "json/decode.hpp"
#include "json/found.hpp"

namespace vorn::json {
namespace {

enum class Want { string, u64, u32, struct_variant };

constexpr std::array<std::string_view, 2> variant_names = {"plain", "shaped"};

Expected<int, Error> read_as(Reader& r, Want want) {
  switch (want) {
    case Want::string: {
      auto v = read_string(r);
      if (!v) return unexpected(v.error());
      return 0;
    }
    case Want::u64: {
      auto v = read_u64(r);
      if (!v) return unexpected(v.error());
      return 0;
    }
    case Want::u32: {
      auto v = read_u32(r);
      if (!v) return unexpected(v.error());
      return 0;
    }
    case Want::struct_variant: {
      auto v = read_enum(r, variant_names, [](std::size_t i, VariantForm form, Reader&) -> Status {
        if (i == 1 && form == VariantForm::name_only) {
          return unexpected(invalid_type(found_unit_variant, "struct variant"));
        }
        return {};
      });
      if (!v) return unexpected(v.error());
      return 0;
    }
  }
  return 0;
}

struct FoundCase {
  const char* name;
  std::string_view input;
  Want want;
  std::string_view error;
};

class FoundValueWording : public testing::TestWithParam<FoundCase> {};

TEST_P(FoundValueWording, NamesTheValueFound) {
  const auto& c = GetParam();
  auto result = read_document(c.input, [&](Reader& r) { return read_as(r, c.want); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Json, FoundValueWording,
    testing::Values(
        FoundCase{"null", "null", Want::string,
                  "invalid type: null, expected a string at line 1 column 4"},
        FoundCase{"true", "true", Want::string,
                  "invalid type: boolean `true`, expected a string at line 1 column 4"},
        FoundCase{"false", " false", Want::u64,
                  "invalid type: boolean `false`, expected u64 at line 1 column 6"},
        FoundCase{"negative_integer", "-1", Want::string,
                  "invalid type: integer `-1`, expected a string at line 1 column 2"},
        FoundCase{"unsigned_integer", "7", Want::string,
                  "invalid type: integer `7`, expected a string at line 1 column 1"},
        FoundCase{"fraction", "1.5", Want::u64,
                  "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
        FoundCase{"whole_float_keeps_point", "4812.0", Want::u64,
                  "invalid type: floating point `4812.0`, expected u64 at line 1 column 6"},
        FoundCase{"exponent", "1e2", Want::u64,
                  "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
        FoundCase{"small_float_not_in_exponent_form", "1.5e-7", Want::u64,
                  "invalid type: floating point `0.00000015`, expected u64 at line 1 column 6"},
        FoundCase{"negative_zero", "-0", Want::u64,
                  "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        FoundCase{"integer_beyond_u64", "18446744073709551616", Want::u64,
                  "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 "
                  "column 20"},
        FoundCase{"integer_below_i64", "-9223372036854775809", Want::string,
                  "invalid type: floating point `-9223372036854776000.0`, expected a string at "
                  "line 1 column 20"},
        FoundCase{"string", "\"abc\"", Want::u64,
                  "invalid type: string \"abc\", expected u64 at line 1 column 5"},
        FoundCase{"string_escaped_again", R"("q\"b\\\u0001\n")", Want::u64,
                  R"(invalid type: string "q\"b\\\u{1}\n", expected u64 at line 1 column 16)"},
        FoundCase{"sequence", "[1]", Want::string,
                  "invalid type: sequence, expected a string at line 1 column 0"},
        FoundCase{"map_after_blanks", "\n  {}", Want::string,
                  "invalid type: map, expected a string at line 2 column 2"},
        FoundCase{"unit_variant", "\"shaped\"", Want::struct_variant,
                  "invalid type: unit variant, expected struct variant at line 1 column 8"},
        FoundCase{"negative_for_unsigned", "-1", Want::u64,
                  "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        FoundCase{"beyond_u32", "4294967296", Want::u32,
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        FoundCase{"fraction_for_u32", "1.0", Want::u32,
                  "invalid type: floating point `1.0`, expected u32 at line 1 column 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoundValueWording, U32TakesItsWholeRange) {
  auto top = read_document("4294967295", [](Reader& r) { return read_u32(r); });
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, 4294967295u);
}

}  // namespace
}  // namespace vorn::json
