/*
 * make_pki runs the whole sequence: generate two keys, fill in each certificate, name its issuer,
 * add extensions, sign, then turn everything into PEM strings before the OpenSSL objects are
 * freed. The CA has to be complete first, because the server certificate takes its issuer name and
 * key identifier from it. Callers receive plain strings and own no OpenSSL object.
 */
#pragma once
// Certificates made at test time: a CA and a server certificate it signs,
// both P-256, as PEM text.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

namespace wstest {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

// Takes ownership of the BIO and frees it. The text is copied out first, by length, because the
// data pointer belongs to the BIO and has no terminating zero.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until a day from now, so a small clock difference does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

inline std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bio_text(bio);
}

inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

}  // namespace detail

// A test CA and a server certificate for `sans` (e.g. "IP:127.0.0.1,DNS:localhost").
struct TestPki {
  KeyPair ca;
  KeyPair server;
};

inline TestPki make_pki(const char* sans) {
  using namespace detail;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* srv_key = EVP_EC_gen("P-256");
  X509* ca = new_cert(ca_key, "Chorvia Test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  X509_sign(ca, ca_key, EVP_sha256());

  X509* srv = new_cert(srv_key, "chorvia-test-server", 2);
  X509_set_issuer_name(srv, X509_get_subject_name(ca));
  add_ext(srv, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(srv, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(srv, ca, NID_ext_key_usage, "serverAuth");
  // "keyid" copies the issuer's subject key identifier, so the CA must already carry that
  // extension.
  add_ext(srv, ca, NID_authority_key_identifier, "keyid");
  add_ext(srv, ca, NID_subject_alt_name, sans);
  X509_sign(srv, ca_key, EVP_sha256());

  TestPki pki{{cert_pem(ca), key_pem(ca_key)}, {cert_pem(srv), key_pem(srv_key)}};
  X509_free(ca);
  X509_free(srv);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(srv_key);
  return pki;
}

}  // namespace wstest
