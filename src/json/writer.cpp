/*
 * Builds compact JSON in a string through chained calls. Each value call, key() included, first
 * runs before_value. That writes the comma between entries from a stack of per-container flags,
 * except for the value that follows a key. The caller keeps begin and end calls paired and gives
 * key() before each object member.
 */
#include "json/writer.hpp"

namespace vorn::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void Writer::before_value() {
  // A value that follows key() belongs to that member and takes no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level the stack is empty and no comma is written.
  if (!has_entry_.empty()) {
    // Only the second and later entries of a container get a comma.
    if (has_entry_.back()) out_.push_back(',');
    has_entry_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_entry_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  // Closing takes no comma; it pops the container's flag.
  out_.push_back('}');
  has_entry_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_entry_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  has_entry_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_.push_back(':');
  // The next value written is written without a comma.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace vorn::json
