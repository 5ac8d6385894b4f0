// Reader of the BasicInfo answer and the reading of account ids.
#include "gql_api/basic_info_records.hpp"

#include <array>
#include <limits>

#include "gql_api/gql_read.hpp"
#include "json/decode.hpp"

namespace vorn::gql_api {

namespace {

using json::Absent;
using json::Field;
using json::Reader;
using json::RecordShape;
using json::Status;

// A string or unsigned integer becomes the matching GqlId alternative; any other value is refused
// with one shared mismatch text.
template <class T>
using Read = Expected<T, json::Error>;

// A string is tried first, then an unsigned 64-bit integer; any other value (a negative or
// fractional number, one beyond 64 bits, a boolean, null, a list, an object) is consumed whole
// and refused with one text, placed where the enclosing record stops.
Read<GqlId> read_gql_id(Reader& r) {
  // The same mismatch covers a number that is not an unsigned integer and every non-number,
  // non-string value, so these refusals all read alike.
  const json::Error mismatch = json::custom("data did not match any variant of untagged enum GqlId");
  auto peek = r.peek_token();
  if (peek == '"') {
    auto text = r.read_string();
    if (!text) return unexpected(std::move(text).error());
    return GqlId(std::string(text->value));
  }
  if (peek == '-' || (peek >= '0' && peek <= '9')) {
    auto number = r.read_number();
    if (!number) return unexpected(std::move(number).error());
    if (number->kind == json::Number::Kind::unsigned_integer) return GqlId(number->u);
    return unexpected(mismatch);
  }
  // Skipping first moves the reader past the refused value; if that value is itself malformed, the
  // skip's own error is returned instead of the mismatch.
  if (auto skipped = r.skip_value(json::DepthRule::counted); !skipped) return unexpected(skipped.error());
  return unexpected(mismatch);
}

// Only "id" is listed, and it is marked Absent::fails, while the other shapes in this file use
// Absent::none or Absent::defaulted.
constexpr std::array<Field, 1> account_fields = {{{"id", Absent::fails}}};
constexpr RecordShape account_shape{"struct BasicInfoAccount", account_fields};

Read<BasicInfoAccount> read_account(Reader& r) {
  std::optional<GqlId> id;
  auto s = json::read_record(r, account_shape, [&](std::size_t, Reader& in) -> Status {
    auto v = read_gql_id(in);
    if (!v) return unexpected(std::move(v).error());
    id = std::move(*v);
    return {};
  });
  if (!s) return unexpected(s.error());
  return BasicInfoAccount{std::move(*id)};
}

constexpr std::array<Field, 1> data_fields = {{{"accountInfoCurrent", Absent::none}}};
constexpr RecordShape data_shape{"struct BasicInfoData", data_fields};

Read<BasicInfoData> read_data(Reader& r) {
  BasicInfoData out;
  auto s = json::read_record(r, data_shape, [&](std::size_t, Reader& in) -> Status {
    auto v = json::read_optional(in, read_account);
    if (!v) return unexpected(std::move(v).error());
    out.accountInfoCurrent = std::move(*v);
    return {};
  });
  if (!s) return unexpected(s.error());
  return out;
}

constexpr std::array<Field, 2> response_fields = {{
    {"data", Absent::none},
    {"errors", Absent::defaulted},
}};
constexpr RecordShape response_shape{"struct BasicInfoResponse", response_fields};

Read<BasicInfoResponse> read_response(Reader& r) {
  BasicInfoResponse out;
  auto s = json::read_record(r, response_shape, [&](std::size_t i, Reader& in) -> Status {
    // The index is the field's position in response_fields, so 1 is "errors" and anything else is
    // "data"; reordering that array means changing this test.
    if (i == 1) return detail::read_errors(in, out.errors);
    auto v = json::read_optional(in, read_data);
    if (!v) return unexpected(std::move(v).error());
    out.data = std::move(*v);
    return {};
  });
  if (!s) return unexpected(s.error());
  return out;
}

// Why a decimal text is not an unsigned 64-bit number; the first problem from the left wins.
std::optional<std::string_view> decimal_u64_problem(std::string_view text, std::uint64_t& value) {
  // The empty text and a lone "+" get different messages: "" reports an empty string, while "+"
  // becomes empty only after the sign is removed and reports an invalid digit.
  if (text.empty()) return "cannot parse integer from empty string";
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test checks value * 10 + digit against the maximum without overflowing. After the 19
    // digits 1844674407370955161, a last 5 passes because (max - 5) / 10 equals value, giving
    // exactly the maximum; a last 6 fails because (max - 6) / 10 is one less.
    if (value > (max - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  return std::nullopt;
}

}  // namespace

// An integer id is returned unchanged. A string is parsed as decimal: "+42" gives 42, and "abc"
// fails with "invalid workspace id abc: invalid digit found in string".
Expected<std::uint64_t, std::string> parse_workspace_id(const GqlId& id) {
  if (const auto* number = std::get_if<std::uint64_t>(&id)) return *number;
  const auto& text = std::get<std::string>(id);
  std::uint64_t value = 0;
  if (auto problem = decimal_u64_problem(text, value)) {
    return unexpected("invalid workspace id " + text + ": " + std::string(*problem));
  }
  return value;
}

// Only the text of a json::Error reaches the caller.
Expected<BasicInfoResponse, std::string> read_basic_info_response(std::string_view body) {
  auto v = json::read_document(body, read_response);
  if (!v) return unexpected(v.error().text());
  return std::move(*v);
}

}  // namespace vorn::gql_api
