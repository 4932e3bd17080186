/*
 * Makes P-256 certificates with OpenSSL and returns them as PEM, DER and a key pin. make_cert
 * builds and signs a single certificate; make_certs calls it once for a self-signed leaf, or twice
 * for a CA and then the leaf under it. renew_leaf reads the CA back from the PEM in a bundle, so
 * no OpenSSL object has to stay alive between the two calls. Refusals travel as the error text of
 * std::expected.
 */
#include "instance/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <memory>

namespace instance {

namespace {

// One deleter type with an overload per OpenSSL type, so a unique_ptr picks the matching free
// function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// The pointer goes into the BIO's own buffer, which has no terminator and dies with the BIO, hence
// the copy by length.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* x) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  return bio_text(bio.get());
}

// The null cipher and passphrase write the key unencrypted, which lets renew_leaf read it back
// without a password.
std::string key_pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// With a null `out`, i2d_X509 allocates the buffer itself and the caller must free it. An empty
// vector means the encoding failed.
std::vector<std::uint8_t> cert_der(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// The context names both certificates because some values are computed: "hash" from the subject's
// key, "keyid" from the issuer. X509_add_ext stores a copy, so the extension is freed here whether
// or not it was added.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `signer` (itself when issuer is null).
std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer,
                                           bool ca, const std::string& san) {
  Cert x(X509_new());
  if (!x) return std::unexpected("out of memory");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  std::uint64_t serial = 0;
  randombytes_buf(&serial, sizeof serial);
  // Dropping one bit keeps the serial below 2^63, so it fits eight DER bytes without a leading
  // zero.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
  // The early start tolerates a peer whose clock runs a little behind. Both offsets count from
  // now, so the whole span is 49 hours.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Must follow the CN entry: a self-signed certificate copies its own finished subject name here.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* authority = issuer ? issuer : x.get();
  // Needs the public key set above, and comes before the authority identifier because a
  // self-signed certificate is its own issuer.
  bool ok = add_ext(x.get(), authority, NID_subject_key_identifier, "hash");
  ok = ok && add_ext(x.get(), authority, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && add_ext(x.get(), authority, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_ext(x.get(), authority, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(x.get(), authority, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(x.get(), authority, NID_key_usage, "critical,digitalSignature");
    ok = ok && add_ext(x.get(), authority, NID_ext_key_usage, "serverAuth");
    // Clients match host names and addresses against this extension, so the names must be here and
    // not just in the CN.
    ok = ok && add_ext(x.get(), authority, NID_subject_alt_name, san);
  }
  if (!ok) return std::unexpected("certificate extension refused");
  // Signing comes last, since the signature covers the fields and extensions set before it.
  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return std::unexpected("certificate signing failed");
  return x;
}

// Hashes only the public key structure, so the pin follows the key and not the certificate around
// it. The 32-byte digest becomes 43 characters, plus a terminator in the buffer.
std::string spki_pin(X509* x) {
  unsigned char* spki = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(x), &spki);
  if (n <= 0) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, spki, static_cast<unsigned long long>(n));
  OPENSSL_free(spki);
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return b64;
}

}  // namespace

std::expected<CertBundle, std::string> make_certs(CertMode mode, const std::vector<std::string>& names) {
  if (sodium_init() < 0) return std::unexpected("libsodium did not start");
  if (names.empty()) return std::unexpected("a certificate needs a name");
  std::string san;
  for (const auto& n : names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1,IP:::1";

  Key leaf_key(EVP_EC_gen("P-256"));
  if (!leaf_key) return std::unexpected("key generation failed");
  CertBundle out;
  // The leaf signs itself, and the CA members stay empty, which is how renew_leaf recognises a
  // bundle it must refuse.
  if (mode == CertMode::SelfSigned) {
    auto leaf = make_cert(leaf_key.get(), names.front(), nullptr, leaf_key.get(), false, san);
    if (!leaf) return std::unexpected(leaf.error());
    out.leaf_pem = cert_pem(leaf->get());
    out.leaf_der = cert_der(leaf->get());
    out.chain_pem = out.leaf_pem;
    out.pin = spki_pin(leaf->get());
  } else {
    Key ca_key(EVP_EC_gen("P-256"));
    if (!ca_key) return std::unexpected("key generation failed");
    auto ca = make_cert(ca_key.get(), "Test instance CA", nullptr, ca_key.get(), true, {});
    if (!ca) return std::unexpected(ca.error());
    auto leaf = make_cert(leaf_key.get(), names.front(), ca->get(), ca_key.get(), false, san);
    if (!leaf) return std::unexpected(leaf.error());
    out.leaf_pem = cert_pem(leaf->get());
    out.leaf_der = cert_der(leaf->get());
    out.ca_pem = cert_pem(ca->get());
    out.ca_der = cert_der(ca->get());
    out.ca_key_pem = key_pem(ca_key.get());
    // TLS expects the server's own certificate first, then its issuer.
    out.chain_pem = out.leaf_pem + out.ca_pem;
    out.pin = spki_pin(leaf->get());
  }
  out.key_pem = key_pem(leaf_key.get());
  if (out.pin.empty() || out.leaf_der.empty()) return std::unexpected("certificate encoding failed");
  return out;
}

std::expected<CertBundle, std::string> renew_leaf(const CertBundle& bundle, const std::vector<std::string>& names) {
  if (bundle.ca_pem.empty() || bundle.ca_key_pem.empty()) return std::unexpected("no CA to renew under");
  // The BIO only views the bundle's string without copying it, so the string has to outlive the
  // read.
  BIO* cb = BIO_new_mem_buf(bundle.ca_pem.data(), static_cast<int>(bundle.ca_pem.size()));
  Cert ca(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(bundle.ca_key_pem.data(), static_cast<int>(bundle.ca_key_pem.size()));
  Key ca_key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  if (!ca || !ca_key) return std::unexpected("the CA does not read");
  std::string san;
  for (const auto& n : names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1,IP:::1";
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!leaf_key) return std::unexpected("key generation failed");
  auto leaf = make_cert(leaf_key.get(), names.front(), ca.get(), ca_key.get(), false, san);
  if (!leaf) return std::unexpected(leaf.error());
  // Starting from a copy carries the CA members over; the leaf, chain, key and pin are then
  // replaced together, because they must match each other.
  CertBundle out = bundle;
  out.leaf_pem = cert_pem(leaf->get());
  out.leaf_der = cert_der(leaf->get());
  out.chain_pem = out.leaf_pem + out.ca_pem;
  out.pin = spki_pin(leaf->get());
  out.key_pem = key_pem(leaf_key.get());
  return out;
}

}  // namespace instance
