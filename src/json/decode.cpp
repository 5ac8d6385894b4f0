/*
 * Implements typed JSON readers on top of Reader. Each reader peeks at the next token, reports a
 * wrong kind of value with invalid_type_here, and otherwise consumes the value. Records and
 * sequences enter a nesting level and walk their contents with an ObjectCursor or ArrayCursor.
 * They always read the closing bracket and leave that level, then pass an inner error to r.fix.
 * read_members tracks the keys it has seen in a 64-bit mask, which limits a shape to 64 fields.
 * Enums accept either a bare name string or an object with one member.
 */
#include "json/decode.hpp"

#include <cassert>
#include <limits>

#include "json/found.hpp"

namespace vorn::json {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";

// Reads a number into one of the integer types: other kinds of number fail against `wanted`.
Expected<std::uint64_t, Error> read_unsigned(Reader& r, std::uint64_t max, std::string_view wanted) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  // A '-' is let through so that "-1" is read as a number and fails as an invalid value, not as an
  // invalid type; a string or brace fails here as the wrong type.
  if (*peek != '-' && (*peek < '0' || *peek > '9')) return unexpected(r.invalid_type_here(wanted));
  auto n = r.read_number();
  if (!n) return unexpected(n.error());
  switch (n->kind) {
    case Number::Kind::unsigned_integer:
      // For u32, 4294967296 is an unsigned integer above max and fails as an invalid value.
      if (n->u > max) return unexpected(r.fix(invalid_value(n->found(), wanted)));
      return n->u;
    case Number::Kind::negative_integer:
      return unexpected(r.fix(invalid_value(n->found(), wanted)));
    case Number::Kind::floating:
      // A floating number leaves the switch and fails below as the wrong type, as 1.5 or 1e2 do.
      break;
  }
  return unexpected(r.fix(invalid_type(n->found(), wanted)));
}

Expected<std::size_t, Error> read_variant_name(Reader& r,
                                               std::span<const std::string_view> variants) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek != '"') return unexpected(r.invalid_type_here("variant identifier"));
  auto name = r.read_string();
  if (!name) return unexpected(name.error());
  // Variant names are matched by a linear search on exact text, with no change of case.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name->value) return i;
  }
  return unexpected(r.fix(unknown_variant(name->value, variants)));
}

std::string positional_expecting(const RecordShape& shape) {
  auto n = shape.fields.size();
  // For example "struct X with 1 element" or "struct X with 3 elements".
  return std::string(shape.expecting) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

Status read_members(Reader& r, ObjectCursor& members, const RecordShape& shape,
                    FunctionRef<Status(std::size_t, Reader&)> read_field) {
  std::uint64_t seen = 0;
  while (true) {
    auto key = members.next_key();
    if (!key) return unexpected(key.error());
    if (!*key) break;
    // An index equal to the field count marks a key that is not in the table.
    std::size_t index = shape.fields.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].key == **key) {
        index = i;
        break;
      }
    }
    if (index == shape.fields.size()) {
      if (auto c = members.colon(); !c) return c;
      // An unknown key still needs its colon and value consumed, at any depth, so that the cursor
      // lands on the next key.
      if (auto s = r.skip_value(DepthRule::unlimited); !s) return s;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    // Only known keys are checked for repeats; a repeated unknown key is skipped each time.
    if (seen & bit) return unexpected(duplicate_field(shape.fields[index].key));
    seen |= bit;
    if (auto c = members.colon(); !c) return c;
    if (auto s = read_field(index, r); !s) return s;
  }
  // Required keys are checked only after the last member, so a record missing two keys reports the
  // first of them in table order.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].absent == Absent::fails && !(seen & (std::uint64_t{1} << i))) {
      return unexpected(missing_field(shape.fields[i].key));
    }
  }
  return {};
}

Status read_elements(Reader& r, ArrayCursor& elements, const RecordShape& shape,
                     FunctionRef<Status(std::size_t, Reader&)> read_field) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    auto more = elements.next();
    if (!more) return unexpected(more.error());
    if (!*more) {
      // When the array ends early, only a defaulted field is passed over and the next field is
      // asked for; a field marked none or fails reports the i elements read so far.
      if (shape.fields[i].absent == Absent::defaulted) continue;
      return unexpected(invalid_length(i, positional_expecting(shape)));
    }
    if (auto s = read_field(i, r); !s) return s;
  }
  return {};
}

}  // namespace

Expected<std::uint64_t, Error> read_u64(Reader& r) {
  return read_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Expected<std::uint32_t, Error> read_u32(Reader& r) {
  auto v = read_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return unexpected(v.error());
  // read_unsigned has already refused values above the u32 maximum, so this cast loses nothing.
  return static_cast<std::uint32_t>(*v);
}

Expected<bool, Error> read_bool(Reader& r) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek == 't' || *peek == 'f') {
    bool value = *peek == 't';
    // The first byte picks the literal, and read_literal checks the rest, so "tru" or "fals" fails
    // there.
    auto lit = r.read_literal(value ? "true" : "false");
    if (!lit) return unexpected(lit.error());
    return value;
  }
  return unexpected(r.invalid_type_here("a boolean"));
}

Expected<std::string, Error> read_string(Reader& r, std::string_view expected) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek != '"') return unexpected(r.invalid_type_here(expected));
  auto s = r.read_string();
  if (!s) return unexpected(s.error());
  return std::string(s->value);
}

Expected<std::string_view, Error> read_borrowed_string(Reader& r) {
  constexpr std::string_view wanted = "a borrowed string";
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek != '"') return unexpected(r.invalid_type_here(wanted));
  auto s = r.read_string();
  if (!s) return unexpected(s.error());
  // An escaped string has no unchanged slice of the input to lend, so it is refused even though it
  // is a string.
  if (s->escaped) return unexpected(r.fix(invalid_type(found_string(s->value), wanted)));
  return s->value;
}

Status read_unit(Reader& r) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek == 'n') return r.read_literal("null");
  return unexpected(r.invalid_type_here("unit"));
}

Expected<bool, Error> take_null(Reader& r) {
  auto peek = r.peek_token();
  // End of input or any other token gives false with no error and leaves the token for the next
  // reader.
  if (!peek || *peek != 'n') return false;
  auto lit = r.read_literal("null");
  if (!lit) return unexpected(lit.error());
  return true;
}

Status read_sequence(Reader& r, FunctionRef<Status(Reader&)> read_element,
                     std::string_view expected) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek != '[') return unexpected(r.invalid_type_here(expected));
  // A failed enter returns before a cursor exists, so there is no level to leave.
  if (auto e = r.enter(); !e) return e;
  ArrayCursor elements(r);
  // The loop runs inside a lambda so that end() and leave() below run on success and on failure
  // alike.
  Status result = [&]() -> Status {
    while (true) {
      auto more = elements.next();
      if (!more) return unexpected(more.error());
      if (!*more) return {};
      if (auto s = read_element(r); !s) return s;
    }
  }();
  // The closing bracket is read even after a failure, so that an error still without a
  // position is placed after it.
  Status closed = elements.end();
  r.leave();
  if (!result) return unexpected(r.fix(result.error()));
  return closed;
}

Status read_record(Reader& r, const RecordShape& shape,
                   FunctionRef<Status(std::size_t, Reader&)> read_field) {
  // The assert checks only in debug builds; the seen mask in read_members relies on at most 64
  // fields.
  assert(shape.fields.size() <= 64);
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek == '{') {
    if (auto e = r.enter(); !e) return e;
    ObjectCursor members(r);
    Status result = read_members(r, members, shape, read_field);
    Status closed = members.end();
    r.leave();
    if (!result) return unexpected(r.fix(result.error()));
    return closed;
  }
  // An array is accepted only for positional shapes; otherwise it falls through to the type error
  // naming shape.expecting.
  if (*peek == '[' && shape.positional) {
    if (auto e = r.enter(); !e) return e;
    ArrayCursor elements(r);
    Status result = read_elements(r, elements, shape, read_field);
    Status closed = elements.end();
    r.leave();
    if (!result) return unexpected(r.fix(result.error()));
    return closed;
  }
  return unexpected(r.invalid_type_here(shape.expecting));
}

Expected<std::size_t, Error> read_enum(
    Reader& r, std::span<const std::string_view> variants,
    FunctionRef<Status(std::size_t, VariantForm, Reader&)> read_content) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  if (*peek == '"') {
    auto index = read_variant_name(r, variants);
    if (!index) return index;
    if (auto s = read_content(*index, VariantForm::name_only, r); !s) {
      return unexpected(s.error());
    }
    return index;
  }
  // Neither a string nor an object: this fails with "expected value", not with an invalid-type
  // text.
  if (*peek != '{') return unexpected(r.peek_error("expected value"));

  if (auto e = r.enter(); !e) return unexpected(e.error());
  // The object form is read as one name, a colon, the content, then '}', so a second member fails
  // as "expected value".
  auto result = [&]() -> Expected<std::size_t, Error> {
    auto index = read_variant_name(r, variants);
    if (!index) return index;
    auto colon = r.peek_token();
    if (!colon) return unexpected(r.peek_error("EOF while parsing an object"));
    if (*colon != ':') return unexpected(r.peek_error("expected `:`"));
    r.bump();
    if (auto s = read_content(*index, VariantForm::object, r); !s) return unexpected(s.error());
    auto close = r.peek_token();
    if (!close) return unexpected(r.error("EOF while parsing an object"));
    if (*close != '}') return unexpected(r.error("expected value"));
    r.bump();
    return index;
  }();
  // leave runs whether or not the object was read; unlike records, an error from inside is not
  // passed to r.fix here.
  r.leave();
  return result;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(name) + "`, ";
  // With variants "file", "dir" and "link" and the name "x", this gives "unknown variant `x`,
  // expected one of `file`, `dir`, `link`".
  switch (variants.size()) {
    case 0: text += "there are no variants"; break;
    case 1: text += "expected `" + std::string(variants[0]) + "`"; break;
    case 2:
      text += "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
      break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) text += ", ";
        text += "`" + std::string(variants[i]) + "`";
      }
  }
  return custom(std::move(text));
}

}  // namespace vorn::json
