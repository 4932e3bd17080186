#pragma once
// Certificates for the test instance, made in memory: a self-signed leaf
// (the pinned path) or a test CA and a leaf it signed (the WebPKI and scoped
// roots paths). P-256 keys, valid from an hour ago for two days.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace instance {

enum class CertMode : std::uint8_t { SelfSigned, TestCa };

struct CertBundle {
  std::string leaf_pem;   // the leaf certificate
  std::string key_pem;    // its private key
  std::string chain_pem;  // leaf, then the CA when there is one
  std::string ca_pem;     // empty for a self-signed leaf
  std::string ca_key_pem;  // the CA's private key, empty for a self-signed leaf
  std::vector<std::uint8_t> leaf_der;
  std::vector<std::uint8_t> ca_der;
  std::string pin;  // SHA-256 of the leaf's SubjectPublicKeyInfo, base64url without padding
};

// `names` go into the subject alternative names (DNS names; 127.0.0.1 and
// ::1 are always added as addresses); the first is the common name.
std::expected<CertBundle, std::string> make_certs(CertMode mode, const std::vector<std::string>& names);

// A new leaf (a new key, so a new pin) signed by the bundle's own CA, as a
// renewal under the same authority is; refused for a self-signed bundle.
std::expected<CertBundle, std::string> renew_leaf(const CertBundle& bundle, const std::vector<std::string>& names);

}  // namespace instance
