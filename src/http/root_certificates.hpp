// The root certificate authorities that TLS peers are verified against, compiled into the
// program at build time so that no run-time certificate store is ever consulted.
#pragma once

#include <string_view>

namespace vorn::http {

// PEM text of every compiled-in root certificate authority, concatenated.
std::string_view compiled_root_certificates();

}  // namespace vorn::http
