#pragma once
// The update feed of the account origin: GET /app/latest.json (a signed
// manifest envelope) and /app/<file> (the package it names). Releases are
// signed with a key pair made for the instance at start (its public half in
// the ready line), behind the release label the client's build carries.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "instance/server.hpp"

namespace instance {

// The release signer's label, shared with the client's build.
inline constexpr std::string_view kUpdateLabel = "brindle-release-v1";

class UpdateFeed {
 public:
  UpdateFeed();

  void install(Router& router);

  // base64url of the Ed25519 public key releases are signed with.
  const std::string& public_key() const { return public_key_; }

  // Signs and serves the release `version` of `package`.
  void publish(std::string_view version, std::string package, std::string_view notes_fr, std::string_view notes_en);
  // Serves this text as latest.json, whatever it holds; the package stays.
  void publish_raw(std::string envelope);
  // The envelope served now, followed by blanks up to `size` bytes.
  void pad_to(std::size_t size);
  // Nothing published: both routes answer 404.
  void unpublish();
  // Serves the package with one byte changed; the manifest stays as signed.
  void tamper_package();

  // The signed envelope of `manifest` (the text as signed).
  std::string envelope(std::string_view manifest) const;
  std::optional<std::string> served_envelope() const;

 private:
  Response serve(const Request& r) const;

  std::uint8_t pk_[32] = {};
  std::uint8_t sk_[64] = {};
  std::string public_key_;
  mutable std::mutex mu_;
  std::optional<std::string> envelope_;
  std::string file_;
  std::shared_ptr<const std::string> package_;
};

}  // namespace instance
