// A self-signed certificate with its key under a pass phrase, in one PEM
// file, as the agent's listener reads it.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdio.h>
#include <string>

namespace socketstest
{

// Builds a P-256 key and a certificate signed with it, then writes the certificate in clear and
// the key encrypted with AES-256 to the same file. The steps are chained, so the first failure
// skips the rest and the result is false.
inline bool WriteTestPem(const std::string &path, const std::string &phrase, const std::string &commonName)
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3. The certificate is valid from now for
    // 3600 seconds.
    bool ok = key && cert && X509_set_version(cert, 2) && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 3600) && X509_set_pubkey(cert, key);
    if (ok) {
        X509_NAME *name = X509_get_subject_name(cert);
        // The issuer is copied from the finished subject, and signing comes last because it covers
        // the fields set before.
        ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char *>(commonName.c_str()), -1, -1,
                                        0) &&
             X509_set_issuer_name(cert, name) && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    FILE *file = ok ? ::fopen(path.c_str(), "w") : nullptr;
    ok = file && PEM_write_X509(file, cert) &&
         PEM_write_PrivateKey(file, key, EVP_aes_256_cbc(),
                              reinterpret_cast<const unsigned char *>(phrase.data()),
                              static_cast<int>(phrase.size()), nullptr, nullptr);
    if (file)
        fclose(file);
    // Both free functions accept null, so a failed creation needs no branch of its own.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace socketstest
