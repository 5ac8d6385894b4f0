// Compact JSON writer: no blanks, keys in the order they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::json {

// Appends `text` as a JSON string: only '"', '\' and U+0000..U+001F are escaped (\b \t \n \f
// \r by name, the others as \u00xx in lower-case hex); everything else, non-ASCII included,
// is copied unchanged.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member's key; the next value written is its value.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // An already formed JSON value, copied as it is.
  Writer& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: whether it already holds an entry.
  std::vector<bool> has_entry_;
  bool after_key_ = false;
};

}  // namespace vorn::json
