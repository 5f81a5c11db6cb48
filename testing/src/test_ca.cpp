/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes both,
 * with the server's key, as PEM files. The constructor makes the CA first, since new_cert needs
 * its name, key identifier and key to issue the server's certificate. Owned OpenSSL objects sit in
 * unique_ptrs, so a check that throws leaks none of them. The CA's key is not written and ends
 * with the constructor.
 */
#include "vostel_testing/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vostel::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  // X509_add_ext stores a copy, so the extension stays owned here; -1 appends it.
  check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, "extension");
}

Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // An hour back, so that a small clock difference does not make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The hash is taken from the certificate's public key, so that must be set before this.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Copied from the issuer's subject key identifier, which the CA branch adds.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Last, since the signature covers everything set above. Success returns the signature's size,
  // hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::unique_ptr<std::FILE, Free> open_for_writing(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, Free> file(std::fopen(path.c_str(), "wb"));
  check(file != nullptr, "fopen");
  return file;
}

}  // namespace

TestCa::TestCa()
    : ca_file_(dir_ / "ca.pem"), cert_file_(dir_ / "server.pem"), key_file_(dir_ / "server-key.pem") {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Divodovo test CA", 1, nullptr, nullptr);
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  // The temporary FILE closes at the end of the statement, so the PEM text is flushed before the
  // next file is written.
  check(PEM_write_X509(open_for_writing(ca_file_).get(), ca.get()) == 1, "write CA");
  check(PEM_write_X509(open_for_writing(cert_file_).get(), server.get()) == 1, "write certificate");
  check(PEM_write_PrivateKey(open_for_writing(key_file_).get(), server_key.get(), nullptr, nullptr, 0,
                             nullptr, nullptr) == 1,
        "write key");
}

}  // namespace vostel::testing
