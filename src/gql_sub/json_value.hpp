// An owned JSON value of any kind, for the members of subscription messages that carry
// arbitrary JSON (payloads, error paths, extensions, a next message's data).
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace vorn::gql_sub {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members kept in ascending byte order of their names, one per name: a repeated name keeps its
// last value, and the value is written and rendered in that order.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  std::variant<std::nullptr_t, bool, json::Number, std::string, JsonArray, JsonObject> value;

  JsonValue() : value(nullptr) {}
  JsonValue(std::nullptr_t) : value(nullptr) {}
  JsonValue(bool b) : value(b) {}
  JsonValue(json::Number n) : value(n) {}
  JsonValue(std::string s) : value(std::move(s)) {}
  JsonValue(const char* s) : value(std::string(s)) {}
  JsonValue(JsonArray a) : value(std::move(a)) {}
  JsonValue(JsonObject o) : value(std::move(o)) {}

  static JsonValue unsigned_number(std::uint64_t n);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  // Inserts or replaces a member, keeping the name order. Only on objects.
  void set_member(std::string name, JsonValue member);

  friend bool operator==(const JsonValue& a, const JsonValue& b);
};

// Reads one value of any kind; nesting counts against the reader's depth limit.
Expected<JsonValue, json::Error> read_json_value(json::Reader& r);

void write_json_value(json::Writer& w, const JsonValue& v);
std::string to_json_text(const JsonValue& v);

// The one-line diagnostic form: Null, Bool(true), Number(1.5), String("a"), Array [..],
// Object {"k": ..}.
void append_debug(std::string& out, const JsonValue& v);

}  // namespace vorn::gql_sub
