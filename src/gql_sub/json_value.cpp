/*
 * Converts between JSON text and an owned JsonValue tree. read_json_value chooses a reader from
 * the first token's character and recurses through read_array and read_object; objects are filled
 * through set_member, which keeps names sorted and unique. write_json_value and append_debug walk
 * the same variant back out, through a json::Writer or as the diagnostic form, and both print
 * numbers with number_text. Equality compares the held alternative first, then the value.
 */
#include "gql_sub/json_value.hpp"

#include <algorithm>

#include "json/decode.hpp"
#include "json/found.hpp"

namespace vorn::gql_sub {
namespace {

// Passed to peek_error when read_json_value finds no token at all.
constexpr std::string_view eof_value = "EOF while parsing a value";

// Kinds must match before values are compared, so unsigned 1 and floating 1.0 are unequal.
bool same_number(const json::Number& a, const json::Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json::Number::Kind::unsigned_integer: return a.u == b.u;
    case json::Number::Kind::negative_integer: return a.i == b.i;
    case json::Number::Kind::floating: return a.f == b.f;
  }
  // Reached only for a kind outside the three cases above.
  return false;
}

// Integers print in plain decimal; floats print through json::format_float.
std::string number_text(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::unsigned_integer: return std::to_string(n.u);
    case json::Number::Kind::negative_integer: return std::to_string(n.i);
    case json::Number::Kind::floating: return json::format_float(n.f);
  }
  return {};
}

// enter() counts one nesting level against the reader's limit. The loop sits in a lambda so that
// leave() runs after both success and failure, which keeps the reader's depth balanced.
Expected<JsonValue, json::Error> read_array(json::Reader& r) {
  if (auto e = r.enter(); !e) return unexpected(e.error());
  json::ArrayCursor elements(r);
  JsonArray out;
  auto result = [&]() -> json::Status {
    for (;;) {
      auto more = elements.next();
      if (!more) return unexpected(more.error());
      // No more elements: the cursor's end() status becomes the loop's result.
      if (!*more) return elements.end();
      auto v = read_json_value(r);
      if (!v) return unexpected(v.error());
      out.push_back(std::move(*v));
    }
  }();
  r.leave();
  if (!result) return unexpected(result.error());
  return JsonValue(std::move(out));
}

// Same shape as read_array. Names pass through set_member, so {"b":1,"a":2,"b":3} ends up as a:2
// followed by b:3, and the last value wins.
Expected<JsonValue, json::Error> read_object(json::Reader& r) {
  if (auto e = r.enter(); !e) return unexpected(e.error());
  json::ObjectCursor members(r);
  JsonValue out{JsonObject{}};
  auto result = [&]() -> json::Status {
    for (;;) {
      auto key = members.next_key();
      if (!key) return unexpected(key.error());
      if (!*key) return members.end();
      // The key is copied into an owned name before colon() and the value read move the reader on.
      std::string name(**key);
      if (auto c = members.colon(); !c) return c;
      auto v = read_json_value(r);
      if (!v) return unexpected(v.error());
      out.set_member(std::move(name), std::move(*v));
    }
  }();
  r.leave();
  if (!result) return unexpected(result.error());
  return out;
}

}  // namespace

// The plain constructor takes a prepared json::Number; this fills in the unsigned kind.
JsonValue JsonValue::unsigned_number(std::uint64_t n) {
  json::Number number;
  number.kind = json::Number::Kind::unsigned_integer;
  number.u = n;
  return JsonValue(number);
}

// std::get throws std::bad_variant_access when the value is not an object. lower_bound finds the
// slot by binary search: with members [a, c], "b" is inserted between them, and "c" replaces the
// existing value.
void JsonValue::set_member(std::string name, JsonValue member) {
  auto& members = std::get<JsonObject>(value);
  auto at = std::lower_bound(members.begin(), members.end(), name,
                             [](const auto& m, const std::string& n) { return m.first < n; });
  if (at != members.end() && at->first == name) {
    at->second = std::move(member);
  } else {
    members.emplace(at, std::move(name), std::move(member));
  }
}

// Arrays and objects fall to their vectors' ==, which recurses into this operator element by
// element. Objects are compared in stored order.
bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* n = std::get_if<json::Number>(&a.value)) return same_number(*n, std::get<json::Number>(b.value));
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, json::Number>) {
          return false;  // handled above
        } else {
          return x == std::get<T>(b.value);
        }
      },
      a.value);
}

// A letter commits to a whole literal, so "nul" fails inside read_literal rather than falling
// through to "expected value".
Expected<JsonValue, json::Error> read_json_value(json::Reader& r) {
  auto peek = r.peek_token();
  if (!peek) return unexpected(r.peek_error(std::string(eof_value)));
  switch (*peek) {
    case 'n':
      if (auto s = r.read_literal("null"); !s) return unexpected(s.error());
      return JsonValue(nullptr);
    case 't':
      if (auto s = r.read_literal("true"); !s) return unexpected(s.error());
      return JsonValue(true);
    case 'f':
      if (auto s = r.read_literal("false"); !s) return unexpected(s.error());
      return JsonValue(false);
    case '"': {
      auto s = r.read_string();
      if (!s) return unexpected(s.error());
      return JsonValue(std::string(s->value));
    }
    case '[': return read_array(r);
    case '{': return read_object(r);
    default: break;
  }
  // Number tokens begin with '-' or a digit; any other character is reported at the peeked
  // position.
  if (*peek == '-' || (*peek >= '0' && *peek <= '9')) {
    auto n = r.read_number();
    if (!n) return unexpected(n.error());
    return JsonValue(*n);
  }
  return unexpected(r.peek_error("expected value"));
}

// Numbers go out raw through number_text, and object members go out in their stored, sorted order.
void write_json_value(json::Writer& w, const JsonValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, json::Number>) {
          w.raw(number_text(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          w.begin_array();
          for (const auto& e : x) write_json_value(w, e);
          w.end_array();
        } else {
          w.begin_object();
          for (const auto& [name, member] : x) {
            w.key(name);
            write_json_value(w, member);
          }
          w.end_object();
        }
      },
      v.value);
}

// Uses a fresh writer each time, so the text holds exactly one value.
std::string to_json_text(const JsonValue& v) {
  json::Writer w;
  write_json_value(w, v);
  return w.take();
}

// For example, an object holding b: [1, true] renders as Object {"b": Array [Number(1),
// Bool(true)]}.
void append_debug(std::string& out, const JsonValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, json::Number>) {
          out += "Number(" + number_text(x) + ")";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "String(" + json::quote_escaped(x) + ")";
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out += "Array [";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            append_debug(out, x[i]);
          }
          out += "]";
        } else {
          out += "Object {";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            out += json::quote_escaped(x[i].first);
            out += ": ";
            append_debug(out, x[i].second);
          }
          out += "}";
        }
      },
      v.value);
}

}  // namespace vorn::gql_sub
