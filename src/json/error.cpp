/*
 * Builds the text of a read failure and the errors that value checks raise. Each helper wraps keys
 * in backquotes or writes found/expected wording, and always leaves the position empty so a reader
 * can fix one later. text() adds line and column only once a position is set.
 */
#include "json/error.hpp"

#include <string_view>

namespace vorn::json {

std::string Error::text() const {
  // With no position the message stands alone, e.g. missing_field("id") gives "missing field
  // `id`".
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Error missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`", std::nullopt};
}

Error duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`", std::nullopt};
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return {"invalid type: " + std::string(found) + ", expected " + std::string(expected),
          std::nullopt};
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return {"invalid value: " + std::string(found) + ", expected " + std::string(expected),
          std::nullopt};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return {"invalid length " + std::to_string(length) + ", expected " + std::string(expected),
          std::nullopt};
}

Error custom(std::string message) { return {std::move(message), std::nullopt}; }

}  // namespace vorn::json
