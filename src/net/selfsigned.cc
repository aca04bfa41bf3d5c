/*
 * Builds a P-256 key and a certificate signed with that same key, then writes both to one PEM
 * file. The certificate is filled in step by step, signed last and only then written, so errors up
 * to that point leave the target file untouched. Errors come from the OpenSSL queue, or from errno
 * when the file cannot be opened.
 */
#include "net/selfsigned.h"

#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "net/tls.h"

namespace kestrova::net {

Status WriteSelfSignedPem(const std::string& path, const std::vector<std::string>& names) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Error(TakeOpenSslError("cannot generate key"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back lets a peer with a slightly slow clock accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kestrova"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& n : names) {
    in6_addr a6;
    in_addr a4;
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (!ext) return Error(TakeOpenSslError("bad subjectAltName"));
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert.get(), bc, -1);
  X509_EXTENSION_free(bc);
  // The signature covers all fields and extensions, so nothing may change after this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Error(TakeOpenSslError("cannot sign certificate"));
  }
  FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return SysError("open", path, errno);
  std::unique_ptr<FILE, decltype(&std::fclose)> guard(f, std::fclose);
  if (PEM_write_X509(f, cert.get()) != 1 ||
      PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error(TakeOpenSslError("cannot write " + path));
  }
  return Ok();
}

}  // namespace kestrova::net
