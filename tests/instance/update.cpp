/*
 * Builds signed release envelopes and answers HTTP requests for them and for the package they
 * describe. Calls that change the release and serve(), which reads it, take the same mutex, so a
 * test can switch releases while requests come in. Signing needs no lock, as the keys are set once
 * in the constructor.
 */
#include "instance/update.hpp"

#include <sodium.h>

#include "instance/account.hpp"
#include "instance/json.hpp"

namespace instance {

UpdateFeed::UpdateFeed() {
  // sodium_init() returns 1 when the library is already set up, so just a negative value is a
  // failure.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk_, sk_);
  public_key_ = b64url_encode(std::string_view(reinterpret_cast<const char*>(pk_), sizeof pk_));
}

void UpdateFeed::install(Router& router) {
  router.http("/app/", [this](const Request& r) { return serve(r); });
}

// The signature covers the label, a newline and the manifest's exact bytes. The manifest travels
// as a JSON string, not a nested object, so a reader can verify the very text that was signed.
std::string UpdateFeed::envelope(std::string_view manifest) const {
  std::string msg(kUpdateLabel);
  msg += '\n';
  msg += manifest;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk_);
  return json::Object()
      .unum("format", 1)
      .str("manifest", manifest)
      .str("signature", b64url_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)))
      .done();
}

void UpdateFeed::publish(std::string_view version, std::string package, std::string_view notes_fr,
                         std::string_view notes_en) {
  const std::string file = "Brindle-" + std::string(version) + "-linux-x64.zip";
  const std::string manifest = json::Object()
                                   .unum("schema", 1)
                                   .str("product", "brindle-linux-x64")
                                   .str("version", version)
                                   .str("file", file)
                                   .unum("size", package.size())
                                   .str("sha256", sha256_hex(package))
                                   .raw("notes", json::Object().str("fr", notes_fr).str("en", notes_en).done())
                                   .str("published_at", "2026-12-01T00:00:00Z")
                                   .done();
  // Signed before locking; the three fields then change together, so serve() cannot pair a new
  // manifest with an old package.
  auto env = envelope(manifest);
  std::lock_guard lock(mu_);
  envelope_ = std::move(env);
  file_ = file;
  package_ = std::make_shared<const std::string>(std::move(package));
}

void UpdateFeed::publish_raw(std::string text) {
  std::lock_guard lock(mu_);
  envelope_ = std::move(text);
}

void UpdateFeed::pad_to(std::size_t size) {
  std::lock_guard lock(mu_);
  // With nothing published, the result is `size` blanks; a longer envelope is not cut.
  if (!envelope_) envelope_.emplace();
  if (envelope_->size() < size) envelope_->append(size - envelope_->size(), ' ');
}

void UpdateFeed::unpublish() {
  std::lock_guard lock(mu_);
  envelope_.reset();
  file_.clear();
  package_.reset();
}

void UpdateFeed::tamper_package() {
  std::lock_guard lock(mu_);
  if (!package_ || package_->empty()) return;
  // A changed copy replaces the package, as a response being built may still share the old one. Of
  // 5 bytes, byte 2 is changed.
  auto changed = std::make_shared<std::string>(*package_);
  (*changed)[changed->size() / 2] ^= 0x01;
  package_ = std::move(changed);
}

std::optional<std::string> UpdateFeed::served_envelope() const {
  std::lock_guard lock(mu_);
  return envelope_;
}

Response UpdateFeed::serve(const Request& r) const {
  if (r.method != http::verb::get) return error_response(405, "method_not_allowed");
  std::shared_ptr<const std::string> package;
  {
    std::lock_guard lock(mu_);
    if (r.path == "/app/latest.json" && envelope_) return Response::json(200, *envelope_);
    // The shared pointer keeps the bytes alive after unlocking, so copying them into the response
    // blocks no other call.
    if (package_ && r.path == "/app/" + file_) package = package_;
  }
  if (!package) return error_response(404, "not_found");
  return Response{200, "application/zip", *package};
}

}  // namespace instance
