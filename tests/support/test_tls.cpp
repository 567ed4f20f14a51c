/*
 * Builds a throwaway CA and a server certificate it signs, each on a fresh P-256 key, and writes
 * them as PEM files into a private temporary folder. make_cert serves both roles, choosing CA or
 * server extensions by whether an issuer is given, and add_extension builds each extension from an
 * OpenSSL config string. Each OpenSSL step that can fail goes through check, so a failure throws
 * std::runtime_error with a short label. The destructor removes the folder and its files.
 */
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace calvisk::test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The subject certificate goes into the context because the "hash" subject key identifier is
  // derived from its public key, which is why make_cert sets the key before adding any extension.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 makes an X.509 v3 certificate, which the extensions
  // need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so small clock differences don't reject it, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject and the
  // signature below uses its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the connected host against these names.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

template <typename Write>
void write_pem(const std::filesystem::path& path, Write write) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "opening a PEM file");
  // PEM writers return 1 on success; fclose still runs after a failed write, and its own failure
  // also counts.
  bool ok = write(file) == 1;
  ok = std::fclose(file) == 0 && ok;
  check(ok, "writing a PEM file");
}

}  // namespace

std::filesystem::path make_temp_folder(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the trailing XXXXXX in place and
  // creates the folder.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  return pattern;
}

TestCertificates::TestCertificates() : folder_(make_temp_folder("calvisk-tls")) {
  ca_file_ = folder_ / "ca.pem";
  cert_file_ = folder_ / "server.pem";
  key_file_ = folder_ / "server.key";
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), "calvisk test CA", 1, nullptr, nullptr);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  write_pem(ca_file_, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(cert_file_, [&](std::FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(key_file_, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace calvisk::test
