// A throw-away certificate authority made at test time, issuing server certificates for
// loopback TLS servers.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorn::http::testing {

struct IssuedCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& certificate_pem() const;
  // A server certificate whose subject alternative names are `dns_names` and `ip_addresses`.
  IssuedCertificate issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace vorn::http::testing
