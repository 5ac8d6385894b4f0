// A last guard before anything leaves the process (export or console): fields named like a
// credential, and texts that carry the service's authorization scheme, are replaced whole.
#pragma once

#include <string>
#include <string_view>

#include "tracing/record.hpp"
#include "tracing/record_view.hpp"

namespace vorn::telemetry {

inline constexpr std::string_view kRedacted = "[redacted]";

bool is_secret_field_name(std::string_view name);
bool carries_secret(std::string_view text);

// The value to export or print for a field: kRedacted for a secret, the value otherwise.
tracing::FieldValue redacted_value(const tracing::Field& field);
// The same without a copy: the value, or a view of kRedacted.
tracing::ValueView redacted_value(const tracing::FieldView& field);
// A message or other free text: kRedacted when it carries a secret.
std::string_view redacted_text(std::string_view text);

}  // namespace vorn::telemetry
