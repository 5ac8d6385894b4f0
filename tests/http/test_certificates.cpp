/*
 * Builds short-lived test certificates with OpenSSL: a self-signed authority and server
 * certificates that it signs. Every key is a fresh P-256 EC key. OpenSSL objects live in
 * unique_ptrs with deleters, so they are freed even when check throws. The authority keeps its key
 * and certificate in Keys behind a pointer and caches its PEM at construction. issue signs a new
 * leaf with that key and returns the leaf certificate and its private key as PEM text.
 */
#include "http/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vorn::http::testing {

namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A failed OpenSSL step throws runtime_error that names the step, prefixed with "test certificate:
// ".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

PkeyPtr new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The pointer refers into the BIO's own buffer, so the string must be copied before the BIO is
// freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Setting the issuer and subject lets extensions such as the key identifiers be computed from
  // them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // An index of -1 appends the extension. X509_add_ext stores a copy, so ext is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "allocation");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive as an ASN.1 integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity runs from one hour ago to 24 hours ahead, which allows for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string certificate_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

}  // namespace

struct TestCertificateAuthority::Keys {
  PkeyPtr key;
  X509Ptr cert;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& common_name)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_certificate(keys_->key.get(), common_name);
  X509* cert = keys_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  certificate_pem_ = certificate_to_pem(cert);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificate_pem() const { return certificate_pem_; }

IssuedCertificate TestCertificateAuthority::issue(
    const std::vector<std::string>& dns_names,
    const std::vector<std::string>& ip_addresses) const {
  PkeyPtr key = new_key();
  // The first DNS name also serves as the common name. With no DNS names, "server" is used.
  const std::string common_name = dns_names.empty() ? "server" : dns_names.front();
  X509Ptr cert = new_certificate(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  add_extension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // With no names and no addresses, the certificate carries no subjectAltName.
  if (!names.empty()) add_extension(cert.get(), keys_->cert.get(), NID_subject_alt_name, names);
  // Signed with the authority's key, not the new key, so it chains to the authority certificate.
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "server signature");

  IssuedCertificate issued;
  issued.certificate_pem = certificate_to_pem(cert.get());
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "key PEM");
  issued.private_key_pem = bio_text(bio.get());
  return issued;
}

}  // namespace vorn::http::testing
