// Typed readers on top of json::Reader: scalars, optional values, sequences, records (objects
// with a fixed table of keys, or the same members as a positional array) and enums (a string
// naming a variant, or an object holding one variant name).
//
// Error texts and positions are the same for every record built on these helpers:
//   - a wrong kind of value: "invalid type: {found}, expected {wanted}";
//   - errors found after a value was read (missing or duplicate keys, a bad text inside a
//     string) carry no position until the innermost enclosing record, or sequence, fixes it
//     where its own reading stopped (after its closing bracket when that comes next).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "json/error.hpp"
#include "base/function_ref.hpp"
#include "json/reader.hpp"

namespace vorn::json {

using Status = Expected<void, Error>;

template <class X>
struct expected_value;
template <class T, class E>
struct expected_value<Expected<T, E>> {
  using type = T;
};
template <class F>
using read_result_t = typename expected_value<std::invoke_result_t<F&, Reader&>>::type;

// --- scalars ---------------------------------------------------------------------------

// A non-negative integer that fits; -1 gives "invalid value: integer `-1`, expected u64",
// 1.5 or 1e2 "invalid type: floating point `1.5`, expected u64".
Expected<std::uint64_t, Error> read_u64(Reader& r);
Expected<std::uint32_t, Error> read_u32(Reader& r);
Expected<bool, Error> read_bool(Reader& r);
// A string, decoded. `expected` names what was wanted when another kind of value stands there.
Expected<std::string, Error> read_string(Reader& r, std::string_view expected = "a string");
// A string without escapes, as it stands in the input (so it lives as long as the input).
// An escaped string fails with "invalid type: string \"..\", expected a borrowed string".
Expected<std::string_view, Error> read_borrowed_string(Reader& r);
// null (the content of a unit variant in object form).
Status read_unit(Reader& r);
// Consumes a null when one stands next; says whether it did.
Expected<bool, Error> take_null(Reader& r);

// null gives none; anything else is read by `read_inner`.
template <class F>
auto read_optional(Reader& r, F&& read_inner) -> Expected<std::optional<read_result_t<F>>, Error> {
  using V = read_result_t<F>;
  auto null = take_null(r);
  if (!null) return unexpected(std::move(null).error());
  if (*null) return std::optional<V>{};
  auto v = read_inner(r);
  if (!v) return unexpected(std::move(v).error());
  return std::optional<V>(std::move(*v));
}

// --- sequences -------------------------------------------------------------------------

// An array, each element handed to `read_element`; another kind fails against `expected`.
Status read_sequence(Reader& r, FunctionRef<Status(Reader&)> read_element,
                     std::string_view expected = "a sequence");

// An array into a vector (of any allocator). `min_element_bytes`, when given, has the vector
// reserved up front for every element that a quick scan of the array counts (see
// Reader::elements_ahead): for arrays of many large elements, whose growth would move each
// element several times and touch twice the memory.
template <class Vector, class F>
Expected<Vector, Error> read_vector_as(Reader& r, F&& read_element, std::size_t min_element_bytes = 0) {
  Vector out;
  if (min_element_bytes > 0) out.reserve(r.elements_ahead(min_element_bytes));
  Status s = read_sequence(r, [&](Reader& inner) -> Status {
    auto v = read_element(inner);
    if (!v) return unexpected(std::move(v).error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!s) return unexpected(s.error());
  return out;
}

template <class F>
auto read_vector(Reader& r, F&& read_element) -> Expected<std::vector<read_result_t<F>>, Error> {
  return read_vector_as<std::vector<read_result_t<F>>>(r, std::forward<F>(read_element));
}

// --- records ---------------------------------------------------------------------------

// What an absent key gives.
enum class Absent {
  fails,      // "missing field `key`"; a positional array must hold it
  none,       // the field stays empty; a positional array must still hold it
  defaulted,  // the field keeps its default; a positional array may end before it
};

struct Field {
  std::string_view key;
  Absent absent = Absent::fails;
};

struct RecordShape {
  // Wanted-text of the record, e.g. "struct ApiVornNode".
  std::string_view expecting;
  std::span<const Field> fields;  // in declared order (at most 64)
  // Also accept an array holding the fields in declared order.
  bool positional = true;
};

// Reads one record. Keys match exactly; unknown keys are skipped with their values (to any
// depth); a key given twice fails with "duplicate field `key`"; the first absent required key
// in table order fails with "missing field `key`". `read_field(i, r)` reads the value of
// shape.fields[i]; null is the field reader's to accept or refuse.
Status read_record(Reader& r, const RecordShape& shape,
                   FunctionRef<Status(std::size_t, Reader&)> read_field);

// --- enums -----------------------------------------------------------------------------

enum class VariantForm {
  name_only,  // "dir": the variant has no content to read
  object,     // {"dir": null}: read_content reads the value after the colon
};

// Reads a variant given as a string or as an object with one key. A name not in `variants`
// fails with "unknown variant `x`, expected one of `a`, `b`, ..."; any value that is neither a
// string nor an object, and anything but '}' after an object's one member, fails with
// "expected value". `read_content(index, form, r)` reads (or refuses) the variant's content.
Expected<std::size_t, Error> read_enum(
    Reader& r, std::span<const std::string_view> variants,
    FunctionRef<Status(std::size_t, VariantForm, Reader&)> read_content);

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// --- whole documents ------------------------------------------------------------------

// Reads exactly one value (blanks around it allowed; anything else after it fails with
// "trailing characters") and fixes the position of any error.
template <class F>
auto read_document(std::string_view text, F&& read_value) -> Expected<read_result_t<F>, Error> {
  Reader r(text);
  auto v = read_value(r);
  if (!v) return unexpected(r.fix(std::move(v).error()));
  if (auto end = r.finish(); !end) return unexpected(end.error());
  return std::move(*v);
}

}  // namespace vorn::json
