#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "http/client.hpp"
#include "support/test_runtime.hpp"
#include "http/fetch.hpp"
#include "http/test_certificates.hpp"
#include "http/test_server.hpp"
#include "http/tls_context.hpp"

namespace vorn::http {
namespace {

using ClientRuntime = vorn::testing::TestRuntime;
using testing::fetch;
using testing::ReceivedRequest;
using testing::ServerReply;
using testing::ServerTls;
using testing::TestCertificateAuthority;
using testing::TestServer;

// Made once: key generation is the slow part.
const TestCertificateAuthority& trusted_ca() {
  static const TestCertificateAuthority ca("vorn test root");
  return ca;
}
const TestCertificateAuthority& unknown_ca() {
  static const TestCertificateAuthority ca("unknown test root");
  return ca;
}

// Larger than a TLS record and than one socket read, so the body spans many of each.
constexpr std::uint64_t kBodyLength = 300001;

struct TlsCase {
  const char* name;
  const TestCertificateAuthority& (*issuer)();
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  const char* host;  // in the request URL
  bool accepted;
  const char* detail;       // failure text expected for a refused peer
  const char* server_name;  // SNI the server must see when accepted
};

class TlsVerification : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsVerification, TrustsOnlyMatchingCertificatesFromKnownRoots) {
  const auto& c = GetParam();
  const auto issued = c.issuer().issue(c.dns_names, c.ip_addresses);
  TestServer server([](const ReceivedRequest&, int) {
                      ServerReply reply;
                      reply.generated_length = kBodyLength;
                      return reply;
                    },
                    ServerTls{issued.certificate_pem, issued.private_key_pem});
  ClientRuntime runtime;
  ClientOptions options;
  options.extra_root_ca_pem = trusted_ca().certificate_pem();
  HttpClient client(runtime.executor(), std::move(options));
  const std::string url =
      std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/x";

  if (!c.accepted) {
    auto result = runtime.run(fetch(client, Request(Method::Get, url)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, HttpStep::Handshake);
    EXPECT_NE(result.error().to_string().find(c.detail), std::string::npos)
        << result.error().to_string();
    EXPECT_TRUE(server.requests().empty());
    return;
  }
  for (int i = 0; i < 3; ++i) {
    auto result = runtime.run(fetch(client, Request(Method::Get, url)));
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_EQ(result->body.size(), kBodyLength);
    for (std::uint64_t at = 0; at < kBodyLength; ++at) {
      ASSERT_EQ(result->body[at], testing::pattern_byte(at)) << "byte " << at;
    }
  }
  EXPECT_EQ(server.accepted_connections(), 1);  // one handshake for all three
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].server_name, c.server_name);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsVerification,
    ::testing::Values(
        TlsCase{"matching_host_name", trusted_ca, {"localhost"}, {}, "localhost", true, "",
                "localhost"},
        TlsCase{"matching_ip_address", trusted_ca, {}, {"127.0.0.1"}, "127.0.0.1", true, "",
                ""},
        TlsCase{"host_name_mismatch", trusted_ca, {"other.example"}, {}, "localhost", false,
                "hostname mismatch", ""},
        TlsCase{"ip_address_mismatch", trusted_ca, {"localhost"}, {}, "127.0.0.1", false,
                "IP address mismatch", ""},
        TlsCase{"unknown_root", unknown_ca, {"localhost"}, {}, "localhost", false,
                "unable to get local issuer certificate", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An upload part goes out over TLS a piece at a time; pieces that do not match the TLS records
// still arrive whole and in order, and the connection serves the next part.
TEST(TlsStreamedBody, ArrivesWholeOverOneConnection) {
  const auto issued = trusted_ca().issue({"localhost"}, {});
  TestServer server([](const ReceivedRequest&, int) { return ServerReply{}; },
                    ServerTls{issued.certificate_pem, issued.private_key_pem});
  ClientRuntime runtime;
  ClientOptions options;
  options.extra_root_ca_pem = trusted_ca().certificate_pem();
  HttpClient client(runtime.executor(), std::move(options));
  std::vector<char> buffer(16 * 1024 + 5);
  for (int i = 0; i < 2; ++i) {
    Request request(Method::Put, "https://localhost:" + std::to_string(server.port()) + "/part");
    request.streamed_body = StreamedBody{
        kBodyLength, buffer, [](std::uint64_t offset, std::span<char> into) -> Expected<void, std::string> {
          for (std::size_t at = 0; at < into.size(); ++at) into[at] = testing::pattern_byte(offset + at);
          return {};
        }};
    auto result = runtime.run(fetch(client, std::move(request)));
    ASSERT_TRUE(result) << result.error().to_string();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& got : requests) {
    ASSERT_EQ(got.body.size(), kBodyLength);
    for (std::uint64_t at = 0; at < kBodyLength; ++at) {
      ASSERT_EQ(got.body[at], testing::pattern_byte(at)) << "byte " << at;
    }
  }
  EXPECT_EQ(server.accepted_connections(), 1);
}

TEST(CompiledRoots, LoadIntoTheTrustStore) {
  auto context = make_client_tls_context();
  ASSERT_TRUE(context) << context.error();
  X509_STORE* store = SSL_CTX_get_cert_store((*context)->native_handle());
  // Debian's bundle holds well over a hundred roots; a handful would mean a broken embed.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
}

TEST(CompiledRoots, UnreadableExtraRootsFailHttpsRequestsOnly) {
  TestServer server([](const ReceivedRequest&, int) { return ServerReply{}; });
  ClientRuntime runtime;
  ClientOptions options;
  options.extra_root_ca_pem = "not a certificate";
  HttpClient client(runtime.executor(), std::move(options));
  EXPECT_TRUE(runtime.run(fetch(client, Request(Method::Get, server.base_url() + "/"))));
  auto secure = runtime.run(fetch(client, Request(Method::Get, "https://localhost:1/")));
  ASSERT_FALSE(secure);
  EXPECT_EQ(secure.error().step, HttpStep::Handshake);
}

}  // namespace
}  // namespace vorn::http
