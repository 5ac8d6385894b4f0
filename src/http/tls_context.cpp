/*
 * Builds the client TLS context, which requires a verified peer using TLS 1.2 or later and trusts
 * the compiled-in roots plus any extra PEM. It also prepares each SSL object's identity check
 * before its handshake and turns a failed handshake into readable text.
 */
#include "http/tls_context.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>

#include "http/root_certificates.hpp"

namespace vorn::http {

namespace ssl = boost::asio::ssl;

namespace {

bool is_ip_literal(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace

Expected<std::shared_ptr<ssl::context>, std::string> make_client_tls_context(
    std::string_view extra_root_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // A peer offering only older protocol versions fails the handshake.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return unexpected("cannot enable peer verification: " + ec.message());
  const auto roots = compiled_root_certificates();
  ctx->add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()), ec);
  if (ec) return unexpected("cannot load the compiled-in root certificates: " + ec.message());
  // An empty extra PEM adds nothing instead of being parsed and failing.
  if (!extra_root_pem.empty()) {
    ctx->add_certificate_authority(
        boost::asio::buffer(extra_root_pem.data(), extra_root_pem.size()), ec);
    if (ec) return unexpected("cannot load the extra root certificates: " + ec.message());
  }
  return ctx;
}

Expected<void, std::string> configure_peer_verification(SSL* ssl, const std::string& host) {
  if (is_ip_literal(host)) {
    // SNI carries host names only; an address is matched against the certificate's IP entries.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return unexpected(std::string("cannot set the expected peer address"));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return unexpected(std::string("cannot set the server name indication"));
  // A whole-label wildcard such as "*.example.com" still matches, but partial ones such as
  // "w*.example.com" are refused.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1)
    return unexpected(std::string("cannot set the expected peer name"));
  return {};
}

std::string describe_handshake_failure(SSL* ssl, const boost::system::error_code& ec) {
  std::string text = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  // A certificate rejection appends the X509 reason to the transport message; other handshake
  // errors give the message alone.
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace vorn::http
