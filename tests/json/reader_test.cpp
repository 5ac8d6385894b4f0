// The reader's grammar, positions and record rules, through a small record of its own:
// Sample {id: u64 (required), name: string (required), tags: [string] (defaulted),
// flag: bool (optional)}.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"

namespace vorn::json {
namespace {

// Record the reader fills. The defaulted equality lets EXPECT_EQ compare whole decoded records, so
// a flag of nullopt differs from a flag of false.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  std::vector<std::string> tags;
  std::optional<bool> flag;
  bool operator==(const Sample&) const = default;
};

// An entry's position is the index read_record passes to the callback in read_sample. It is also
// the order in which missing keys are checked: for {} id is reported, not name. Absent::fails
// makes a missing key an error, defaulted leaves the member as constructed (tags stays empty), and
// none leaves the optional empty, as the minimal case shows.
constexpr std::array<Field, 4> sample_fields = {{
    {"id", Absent::fails},
    {"name", Absent::fails},
    {"tags", Absent::defaulted},
    {"flag", Absent::none},
}};
// The shape's name is the text quoted in type and length errors, as in expected struct Sample, and
// its four fields give the 4 in the positional length error.
constexpr RecordShape sample_shape{"struct Sample", sample_fields};

// Moves a read value into its member or hands back the reader's error unchanged, leaving the
// member untouched on failure, so each case of the switch below stays one line.
template <class T, class V>
Status assign(T& field, Expected<V, Error>&& v) {
  if (!v) return unexpected(std::move(v).error());
  field = std::move(*v);
  return {};
}

// read_record matches each key of an object, or each element of an array in table order, to an
// index into sample_fields and calls the lambda with it. The lambda writes into the local s, which
// is returned only when the whole record has been read without error.
Expected<Sample, Error> read_sample(Reader& r) {
  Sample s;
  auto st = read_record(r, sample_shape, [&](std::size_t i, Reader& in) -> Status {
    switch (i) {
      case 0: return assign(s.id, read_u64(in));
      case 1: return assign(s.name, read_string(in));
      case 2: return assign(s.tags, read_vector(in, [](Reader& e) { return read_string(e); }));
      // Index 3 is flag; read_optional turns a JSON null into nullopt, as null_optional_is_none
      // shows, and reads a present value with read_bool.
      default: return assign(s.flag, read_optional(in, read_bool));
    }
  });
  if (!st) return unexpected(st.error());
  return s;
}

// One row: when record is set the text must decode to exactly that record, otherwise error holds
// the full expected message with its position.
struct SampleCase {
  const char* name;
  std::string input;
  std::optional<Sample> record;  // expected record, or
  std::string error;             // the expected failure text
};

class SampleRecord : public testing::TestWithParam<SampleCase> {};

TEST_P(SampleRecord, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  // read_document runs read_sample over the whole text and then allows only blanks after the
  // value, as the trailing_value and trailing_blanks_allowed rows show.
  auto result = read_document(c.input, read_sample);
  if (c.record) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, *c.record);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// Gives depth opening brackets followed by as many closing ones, so nested_arrays(3) is [[[]]].
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Expected by every row that supplies only id 1 and name a: tags is left empty and flag absent.
const Sample basic{1, "a", {}, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Json, SampleRecord,
    testing::Values(
        SampleCase{"minimal", R"({"id":1,"name":"a"})", basic, ""},
        SampleCase{"all_fields_any_order_with_blanks",
                   "{ \"flag\" : true,\n\t\"tags\": [\"x\", \"y\"] ,\r\n \"name\":\"a\", \"id\": 1 }",
                   Sample{1, "a", {"x", "y"}, true}, ""},
        SampleCase{"null_optional_is_none", R"({"id":1,"name":"a","flag":null})", basic, ""},
        SampleCase{"escaped_key_matches", R"({"i\u0064":1,"name":"a"})", basic, ""},
        SampleCase{"unknown_keys_skipped_whatever_the_value",
                   R"({"x":{"deep":[[{"y":null}],-1.5e3,"s\"]"]},"id":1,"z":null,"name":"a","w":[]})",
                   basic, ""},
        SampleCase{"unknown_key_nests_beyond_limit",
                   R"({"id":1,"name":"a","deep":)" + nested_arrays(1000) + "}", basic, ""},
        SampleCase{"keys_compared_with_case", R"({"ID":1,"id":1,"name":"a"})", basic, ""},
        SampleCase{"positional", R"([1,"a",["t"],false])", Sample{1, "a", {"t"}, false}, ""},

        SampleCase{"missing_first_in_table_order", R"({})", std::nullopt,
                   "missing field `id` at line 1 column 2"},
        SampleCase{"missing_named_after_closing_brace", R"({"name":"a"})", std::nullopt,
                   "missing field `id` at line 1 column 12"},
        SampleCase{"duplicate_at_second_key", R"({"id":1,"id":2,"name":"a"})", std::nullopt,
                   "duplicate field `id` at line 1 column 12"},
        SampleCase{"null_for_required", R"({"id":1,"name":null})", std::nullopt,
                   "invalid type: null, expected a string at line 1 column 19"},
        SampleCase{"wrong_kind_for_record", R"("x")", std::nullopt,
                   "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        SampleCase{"wrong_kind_for_sequence", R"({"id":1,"name":"a","tags":{}})", std::nullopt,
                   "invalid type: map, expected a sequence at line 1 column 26"},
        SampleCase{"positional_too_short", R"([1,"a"])", std::nullopt,
                   "invalid length 3, expected struct Sample with 4 elements at line 1 column 7"},
        SampleCase{"positional_too_long", R"([1,"a",[],null,5])", std::nullopt,
                   "trailing characters at line 1 column 16"},

        SampleCase{"trailing_value", R"({"id":1,"name":"a"} {})", std::nullopt,
                   "trailing characters at line 1 column 21"},
        SampleCase{"trailing_blanks_allowed", "{\"id\":1,\"name\":\"a\"} \n\t\r ", basic, ""},
        SampleCase{"empty_text", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        SampleCase{"blank_text", "  \n ", std::nullopt,
                   "EOF while parsing a value at line 2 column 1"},
        SampleCase{"not_a_value", "\n\n  x", std::nullopt, "expected value at line 3 column 3"},
        SampleCase{"trailing_comma", R"({"id":1,"name":"a",})", std::nullopt,
                   "trailing comma at line 1 column 20"},
        SampleCase{"missing_comma", R"({"id":1 "name":"a"})", std::nullopt,
                   "expected `,` or `}` at line 1 column 9"},
        SampleCase{"missing_colon", R"({"id" 1})", std::nullopt,
                   "expected `:` at line 1 column 7"},
        SampleCase{"key_not_string", R"({1:2})", std::nullopt,
                   "key must be a string at line 1 column 2"},
        SampleCase{"unterminated_object", R"({"id":1,"name":"a")", std::nullopt,
                   "EOF while parsing an object at line 1 column 18"},
        SampleCase{"unterminated_string", R"({"id":1,"name":"a)", std::nullopt,
                   "EOF while parsing a string at line 1 column 17"},
        SampleCase{"bad_literal", R"({"id":1,"name":"a","flag":tru})", std::nullopt,
                   "expected ident at line 1 column 30"},
        SampleCase{"leading_zero", R"({"id":01})", std::nullopt,
                   "invalid number at line 1 column 8"},
        SampleCase{"fraction_without_digits", R"({"id":1.})", std::nullopt,
                   "invalid number at line 1 column 9"},
        SampleCase{"bad_escape", R"({"id":1,"name":"\q"})", std::nullopt,
                   "invalid escape at line 1 column 18"},
        SampleCase{"control_character_in_string", "{\"id\":1,\"name\":\"a\x01\"}", std::nullopt,
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 18"},
        SampleCase{"malformed_skipped_value", R"({"id":1,"name":"a","x":[1,]})", std::nullopt,
                   "trailing comma at line 1 column 27"}),
    [](const auto& info) { return std::string(info.param.name); });

// Arrays of arrays read through read_sequence, counting every level.
Status read_nested(Reader& r) { return read_sequence(r, read_nested); }

// One depth to try; an empty error means that many nested arrays must read successfully.
struct DepthCase {
  const char* name;
  int depth;
  std::string error;
};

class NestingLimit : public testing::TestWithParam<DepthCase> {};

TEST_P(NestingLimit, FailsAtTheLevelPastTheLimit) {
  const auto& c = GetParam();
  // read_document needs a reader that yields a value, so the lambda turns read_nested's Status
  // into an int that is never inspected.
  auto result = read_document(nested_arrays(c.depth), [](Reader& r) -> Expected<int, Error> {
    if (auto s = read_nested(r); !s) return unexpected(s.error());
    return 0;
  });
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().text();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Json, NestingLimit,
    testing::Values(DepthCase{"at_limit", max_nesting_depth, ""},
                    DepthCase{"past_limit", max_nesting_depth + 1,
                              "recursion limit exceeded at line 1 column 128"}),
    [](const auto& info) { return std::string(info.param.name); });

// capture_value returns the raw text of the next value. Under DepthRule::counted it obeys the
// nesting limit and fails at the same position as read_sequence, while the default rule copies the
// over-deep text back unchanged.
TEST(NestingLimit, CountedCaptureFollowsTheLimitUnlimitedDoesNot) {
  const std::string deep = nested_arrays(max_nesting_depth + 1);
  Reader counted(deep);
  auto failed = counted.capture_value(DepthRule::counted);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "recursion limit exceeded at line 1 column 128");

  Reader unlimited(deep);
  auto captured = unlimited.capture_value();
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(*captured, deep);
}

// custom builds an error with no position, and read_sequence places it at the array's closing
// bracket: ["ok","bad"] is 12 characters, so the rejected second element is reported at column 12,
// not at the bad string.
TEST(Sequence, PositionlessElementErrorIsPlacedAfterTheClosingBracket) {
  auto result = read_document(R"(["ok","bad"])", [](Reader& r) -> Expected<int, Error> {
    auto s = read_sequence(r, [](Reader& in) -> Status {
      auto v = read_string(in);
      if (!v) return unexpected(v.error());
      if (*v == "bad") return unexpected(custom("rejected"));
      return {};
    });
    if (!s) return unexpected(s.error());
    return 0;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "rejected at line 1 column 12");
}

// Enum: alpha and beta carry nothing; gamma carries {"x": u64}.
constexpr std::array<std::string_view, 3> greek = {"alpha", "beta", "gamma"};
// gamma's single required field; leaving it out is reported at the inner closing brace, column 11
// in the content_missing_field row.
constexpr std::array<Field, 1> gamma_fields = {{{"x", Absent::fails}}};
constexpr RecordShape gamma_shape{"struct variant Greek::Gamma", gamma_fields};

// read_enum finds the variant's index in greek from either a bare string (VariantForm::name_only)
// or a one-member object keyed by the name (VariantForm::object), lets the lambda read or reject
// the content, and returns the index. alpha and beta accept both forms, but as objects their value
// must be null, which read_unit checks. gamma must come as an object holding a record, so naming
// it alone is an invalid type.
Expected<std::size_t, Error> read_greek(Reader& r) {
  return read_enum(r, greek, [](std::size_t i, VariantForm form, Reader& in) -> Status {
    if (i < 2) return form == VariantForm::object ? read_unit(in) : Status{};
    if (form == VariantForm::name_only) {
      return unexpected(invalid_type("unit variant", "struct variant"));
    }
    // The field index is ignored because gamma has only x, and the u64 is read and dropped, since
    // only the chosen variant is checked.
    return read_record(in, gamma_shape, [](std::size_t, Reader& f) -> Status {
      auto v = read_u64(f);
      if (!v) return unexpected(v.error());
      return {};
    });
  });
}

// variant is compared only on success, so error rows leave it at 0.
struct EnumCase {
  const char* name;
  std::string_view input;
  std::size_t variant;  // expected when `error` is empty
  std::string_view error;
};

class EnumReading : public testing::TestWithParam<EnumCase> {};

TEST_P(EnumReading, ReadsOrFailsExactly) {
  const auto& c = GetParam();
  auto result = read_document(c.input, read_greek);
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(*result, c.variant);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// Anything but a string or a one-member object fails with expected value at its first character,
// and a second member fails right after the first member's value. An unknown name is reported at
// the closing quote of the string holding it: column 7 for "delta" alone and column 8 for the key
// in {"delta":null}.
INSTANTIATE_TEST_SUITE_P(
    Json, EnumReading,
    testing::Values(
        EnumCase{"name", R"("alpha")", 0, ""},
        EnumCase{"object_with_null", R"({ "beta" : null })", 1, ""},
        EnumCase{"object_with_content", R"({"gamma":{"x":1}})", 2, ""},
        EnumCase{"content_variant_by_name", R"("gamma")", 0,
                 "invalid type: unit variant, expected struct variant at line 1 column 7"},
        EnumCase{"unknown_name", R"("delta")", 0,
                 "unknown variant `delta`, expected one of `alpha`, `beta`, `gamma` at line 1 "
                 "column 7"},
        EnumCase{"unknown_key", R"({"delta":null})", 0,
                 "unknown variant `delta`, expected one of `alpha`, `beta`, `gamma` at line 1 "
                 "column 8"},
        EnumCase{"second_member", R"({"alpha":null,"beta":null})", 0,
                 "expected value at line 1 column 13"},
        EnumCase{"empty_object", R"({})", 0, "expected value at line 1 column 2"},
        EnumCase{"number", R"(5)", 0, "expected value at line 1 column 1"},
        EnumCase{"null", R"(null)", 0, "expected value at line 1 column 1"},
        EnumCase{"array", R"(["alpha"])", 0, "expected value at line 1 column 1"},
        EnumCase{"value_of_unit_variant", R"({"alpha":1})", 0,
                 "invalid type: integer `1`, expected unit at line 1 column 10"},
        EnumCase{"content_missing_field", R"({"gamma":{}})", 0,
                 "missing field `x` at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three names are listed with commas after one of, as the delta rows show; here the wording for
// zero, one and two names is pinned, with or joining exactly two.
TEST(EnumReading, UnknownVariantWordingFollowsTheNumberOfNames) {
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"a", "b"};
  EXPECT_EQ(unknown_variant("z", std::span<const std::string_view>{}).message,
            "unknown variant `z`, there are no variants");
  EXPECT_EQ(unknown_variant("z", one).message, "unknown variant `z`, expected `a`");
  EXPECT_EQ(unknown_variant("z", two).message, "unknown variant `z`, expected `a` or `b`");
}

TEST(Reader, SeekResumesWithPositionsOfTheWholeText) {
  // A reader that holds a member back and reads it later keeps the true positions.
  const std::string text = "{\"later\": \"x\",\n \"first\": 1}";
  Reader r(text);
  auto held_at = text.find("\"x\"");
  r.seek(held_at);
  auto v = read_u64(r);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "invalid type: string \"x\", expected u64 at line 1 column 13");
}

// The count that a long array is reserved by: exact for well-formed text whatever its strings
// and nested values hold, bounded for text that only looks like an array, and nothing read.
struct ElementsCase {
  // min_element_bytes is the fewest bytes one element is taken to need, which caps the count;
  // count is the expected result.
  const char* name;
  std::string text;
  std::size_t min_element_bytes;
  std::size_t count;
};

class ElementsAhead : public ::testing::TestWithParam<ElementsCase> {};

// elements_ahead only looks ahead, so the offset must still be 0 afterwards.
TEST_P(ElementsAhead, CountsTheTopLevelElements) {
  const auto& c = GetParam();
  Reader r(c.text);
  EXPECT_EQ(r.elements_ahead(c.min_element_bytes), c.count);
  EXPECT_EQ(r.offset(), 0u);
}

// Only elements at the top level of the first array count, so commas inside nested values or
// strings, escaped quotes and an escaped backslash before a closing quote change nothing, and
// counting stops at the array's own closing bracket. Text that is not an array or never closes
// gives 0. In the last row ten one-digit elements fill 21 bytes, and with each element taken to
// need 10 bytes the count is held to 3.
INSTANTIATE_TEST_SUITE_P(
    Arrays, ElementsAhead,
    ::testing::Values(
        ElementsCase{"empty", "[]", 1, 0}, ElementsCase{"blanks_only", " [ \n ] ", 1, 0},
        ElementsCase{"scalars", "[1, true, null]", 1, 3},
        ElementsCase{"nested_commas_do_not_count", R"([{"a":[1,2,3],"b":{"c":1,"d":2}},[4,5]])", 1, 2},
        ElementsCase{"strings_hide_brackets_and_commas", R"(["a,b", "]", "{,}", "x"])", 1, 4},
        ElementsCase{"escaped_quotes", R"(["say \"a,b\"", "c"])", 1, 2},
        ElementsCase{"escaped_backslash_ends_the_string", R"(["dir\\", ",", "x"])", 1, 3},
        ElementsCase{"stops_at_its_own_end", R"([1,2],[3,4,5])", 1, 2},
        ElementsCase{"not_an_array", R"({"a":[1,2]})", 1, 0},
        ElementsCase{"unterminated_string", R"([1,"abc)", 1, 0},
        ElementsCase{"bounded_by_element_size", "[1,1,1,1,1,1,1,1,1,1]", 10, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::json
