/*
 * Decides what counts as a secret and substitutes kRedacted for it. is_secret_field_name and
 * carries_secret both rely on icontains, an ASCII substring search that ignores letter case. The
 * redacted_value overloads apply the name check to any value, but the content check only to string
 * values.
 */
#include "telemetry/redaction.hpp"

#include <algorithm>

namespace vorn::telemetry {
namespace {

// ASCII only, without the locale: every exported field name and text goes through here.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool icontains(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return it != haystack.end();
}

}  // namespace

bool is_secret_field_name(std::string_view name) {
  // These are substring matches, so names such as "access_token" or "Password_Hash" are caught as
  // well.
  static constexpr std::string_view kWords[] = {"authorization", "auth_value", "token", "password", "secret",
                                                "signed_url"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return icontains(name, w); });
}

bool carries_secret(std::string_view text) {
  // The authorization scheme of the services, and the signature part of a signed URL.
  return icontains(text, "Zarnik-SDK-Token") || icontains(text, "X-Amz-Signature=") ||
         icontains(text, "X-Goog-Signature=") || icontains(text, "&sig=") || icontains(text, "?sig=");
}

tracing::FieldValue redacted_value(const tracing::Field& field) {
  // A field without a value passes through unchanged, so it stays empty rather than becoming
  // kRedacted.
  if (std::holds_alternative<std::monostate>(field.value)) return field.value;
  if (is_secret_field_name(field.name)) return std::string(kRedacted);
  if (const auto* s = std::get_if<std::string>(&field.value); s && carries_secret(*s)) {
    return std::string(kRedacted);
  }
  return field.value;
}

tracing::ValueView redacted_value(const tracing::FieldView& field) {
  if (!tracing::has_value(field.value)) return field.value;
  if (is_secret_field_name(field.name)) return kRedacted;
  if (const auto* s = std::get_if<std::string_view>(&field.value); s && carries_secret(*s)) return kRedacted;
  return field.value;
}

// Replaces the whole text, not only the part that matched.
std::string_view redacted_text(std::string_view text) { return carries_secret(text) ? kRedacted : text; }

}  // namespace vorn::telemetry
