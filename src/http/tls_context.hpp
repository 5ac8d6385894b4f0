// TLS client set-up shared by every connection that verifies a server: a context trusting only
// the compiled-in roots (plus extra roots a test passes in), and per-connection peer checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/expected.hpp"

namespace vorn::http {

// A TLS 1.2+ client context that verifies peers against the compiled-in roots and any PEM
// certificates in `extra_root_pem`. The platform's certificate store is never loaded; no client
// certificate is presented.
Expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_client_tls_context(
    std::string_view extra_root_pem = {});

// Sets SNI (for host names, not IP literals) and the name or address the peer certificate must
// match. Call before the handshake.
Expected<void, std::string> configure_peer_verification(SSL* ssl, const std::string& host);

// Display text of a failed handshake, naming the certificate check that failed when there is
// one ("certificate verify failed: hostname mismatch").
std::string describe_handshake_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace vorn::http
